// The clock of log records and of rotated-file stamps. It is a process-wide function value so
// that tests can fix the time and benchmarks can count clock readings. Never fails.
#pragma once

#include <chrono>

namespace qrp::log {

using TimePoint = std::chrono::system_clock::time_point;
using ClockFn = TimePoint (*)();

// The current time from the installed clock (the system clock unless replaced).
[[nodiscard]] TimePoint Now();

// Installs `clock` process-wide (nullptr restores the system clock) and returns the previous
// one (nullptr for the system clock). Install before logging starts on other threads.
ClockFn SetClock(ClockFn clock);

} // namespace qrp::log
