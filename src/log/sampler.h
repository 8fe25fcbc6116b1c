// Sampling of structured records: within each tick, for each pair of level and message, the
// first `first` entries pass, then every `thereafter`-th. Thread-safe; never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "log/clock.h"

namespace qrp::log {

class Sampler {
public:
  Sampler(std::chrono::nanoseconds tick, uint64_t first, uint64_t thereafter)
      : tick_(tick), first_(first), thereafter_(thereafter) {}

  // True when the entry is to be written.
  bool Check(int level, std::string_view message, TimePoint now);

private:
  struct Counter {
    TimePoint resetAt;
    uint64_t count = 0;
  };

  std::chrono::nanoseconds tick_;
  uint64_t first_;
  uint64_t thereafter_;
  std::mutex mutex_;
  std::unordered_map<std::string, Counter> counters_;
};

} // namespace qrp::log
