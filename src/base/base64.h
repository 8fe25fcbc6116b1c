// Standard Base64 (RFC 4648 alphabet, "=" padding). The encoder writes one line; the decoder
// skips carriage returns and line feeds and fails on any other byte outside the alphabet, on
// missing or misplaced padding and on data after the padding, naming the offending position in
// the input: "illegal base64 data at input byte N" (the positions Go's StdEncoding reports;
// like it, unused low bits of the last symbol are ignored).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qrp {

[[nodiscard]] std::string Base64Encode(std::string_view data);
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text);
// Decodes text into its own storage (no second buffer for large texts); on failure the text's
// content is undefined.
[[nodiscard]] ErrorPtr Base64DecodeInPlace(std::string& text);

} // namespace qrp
