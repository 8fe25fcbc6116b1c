// Tokens of a configuration text that the JSON parser refuses outright although the text is
// well-formed: strings holding invalid UTF-8 or a lone UTF-16 surrogate escape, and numbers too
// large for a double. Such a token under a key the plugin never reads must not fail the whole
// file, so each is replaced, before parsing, by a marker string that the reader recognises in
// the values it does read and refuses there with the reason.
//
// Only the first JSON value of the text is looked at (the parser reads no further); malformed
// text passes unchanged and fails in the parser as before. Nothing here fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qrp::config {

// The text with every unreadable token of its first value replaced by a marker string.
[[nodiscard]] std::string MaskUnreadableTokens(std::string_view text);

// Why the value could not be read ("invalid UTF-8", "a lone UTF-16 surrogate", "a number out of
// range") when it is a marker string; nothing for any other value.
[[nodiscard]] std::optional<std::string> UnreadableReason(const nlohmann::json& value);

} // namespace qrp::config
