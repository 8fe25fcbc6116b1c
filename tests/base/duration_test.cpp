#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "base/duration.h"

namespace qrp {
namespace {

using namespace std::chrono;

TEST(DurationTest, FormatsLikeTheAgent) {
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {1234ns, "1.234\xC2\xB5s"},
      {350ms, "350ms"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {2min, "2m0s"},
      {4min + 5001ms, "4m5.001s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {8min + 1ns, "8m0.000000001s"},
      {-2s, "-2s"},
      {-1500us, "-1.5ms"},
      {100h, "100h0m0s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(FormatDuration(d), want) << d.count();
  }
}

} // namespace
} // namespace qrp
