// std::filesystem paths from and to the UTF-8 text that names files everywhere else. On Windows
// the conversion is Utf8ToWide / WideToUtf8 (a bad sequence becomes U+FFFD), never the standard
// library's, which throws on such names; on POSIX the bytes are kept as they are.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qrp {

[[nodiscard]] std::filesystem::path PathFromUtf8(std::string_view text);
[[nodiscard]] std::string PathToUtf8(const std::filesystem::path& path);

} // namespace qrp
