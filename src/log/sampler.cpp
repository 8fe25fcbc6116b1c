#include "log/sampler.h"

namespace qrp::log {
namespace {

// Counters of ended ticks are dropped once this many distinct entries were seen.
constexpr size_t maxCounters = 4096;

} // namespace

bool Sampler::Check(int level, std::string_view message, TimePoint now) {
  std::string key;
  key.reserve(message.size() + 1);
  key += static_cast<char>(level + 16);
  key.append(message);

  std::lock_guard lock(mutex_);
  if (counters_.size() >= maxCounters && !counters_.contains(key)) {
    std::erase_if(counters_, [now](const auto& kv) { return now >= kv.second.resetAt; });
  }
  Counter& c = counters_[key];
  if (c.count == 0 || now >= c.resetAt) {
    c.count = 0;
    c.resetAt = now + std::chrono::duration_cast<TimePoint::duration>(tick_);
  }
  const uint64_t n = ++c.count;
  if (n <= first_) {
    return true;
  }
  return thereafter_ != 0 && (n - first_) % thereafter_ == 0;
}

} // namespace qrp::log
