// Points in time as text: RFC 3339 in UTC with the fraction of the second as needed
// ("2024-07-16T13:24:50Z", "2024-07-16T13:24:50.5Z"), and the RFC 1123 form with a numeric zone
// ("Tue, 16 Jul 2024 13:24:50 +0000"), which the parser checks strictly and fails on otherwise.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qrp {

[[nodiscard]] std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
[[nodiscard]] Result<std::chrono::system_clock::time_point> ParseRFC1123Z(std::string_view text);

} // namespace qrp
