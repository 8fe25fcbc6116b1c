// The one UTF-8 <-> UTF-16 conversion, used at every Win32 call (text is UTF-8 everywhere
// else). Invalid input is not an error: each bad sequence becomes U+FFFD, as the system does.
#pragma once

#include <string>
#include <string_view>

namespace qrp::win {

[[nodiscard]] std::wstring Utf8ToWide(std::string_view text);
[[nodiscard]] std::string WideToUtf8(std::wstring_view text);

} // namespace qrp::win
