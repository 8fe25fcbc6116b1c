// Duration text in the form the agent and its tools read: "1.5s", "2m0s", "350ms",
// "1h2m3.5s", "0s", "1.234µs", "-2s". Never fails.
#pragma once

#include <chrono>
#include <string>

namespace qrp {

[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

} // namespace qrp
