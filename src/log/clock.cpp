/*
 * Keeps the clock in one atomic function pointer, null meaning the system clock, so reading and
 * swapping need no lock.
 */
#include "log/clock.h"

#include <atomic>

namespace qrp::log {
namespace {

std::atomic<ClockFn> installedClock{nullptr};

} // namespace

TimePoint Now() {
  // Loaded once, so a concurrent SetClock cannot change the pointer between the test and the call.
  const ClockFn clock = installedClock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : std::chrono::system_clock::now();
}

ClockFn SetClock(ClockFn clock) {
  return installedClock.exchange(clock);
}

} // namespace qrp::log
