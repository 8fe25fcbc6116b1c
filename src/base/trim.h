// Cutting white space off both ends of a text. Nothing here fails.
#pragma once

#include <string_view>

namespace qrp {

// The ASCII white space: blank, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// The part of `text` between the characters of `space` at its ends (empty when it holds nothing
// else); a view into `text`.
[[nodiscard]] constexpr std::string_view TrimSpace(std::string_view text,
                                                   std::string_view space = kAsciiSpace) {
  const size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

} // namespace qrp
