#include <gtest/gtest.h>

#include <chrono>

#include "base/time_text.h"
#include "support/error_matchers.h"

namespace qrp {
namespace {

using ::qrp::testing::HasErrorText;
using ::testing::HasSubstr;

using namespace std::chrono;

TEST(TimeTextTest, RFC3339NanoDropsTrailingZeros) {
  const sys_days day = 2024y / July / 16;
  const auto t = day + 13h + 24min + 50s;
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-07-16T13:24:50Z");
  EXPECT_EQ(FormatRFC3339Nano(t + 500ms), "2024-07-16T13:24:50.5Z");
  EXPECT_EQ(FormatRFC3339Nano(t + 123456789ns), "2024-07-16T13:24:50.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano(t + 1us), "2024-07-16T13:24:50.000001Z");
  EXPECT_EQ(FormatRFC3339Nano(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(system_clock::time_point{} - 1ns), "1969-12-31T23:59:59.999999999Z");
}

TEST(TimeTextTest, ParseRFC1123ZAppliesTheOffset) {
  const auto want = sys_days{2024y / July / 16} + 13h + 24min + 50s;
  EXPECT_EQ(ParseRFC1123Z("Tue, 16 Jul 2024 13:24:50 +0000").value(), want);
  EXPECT_EQ(ParseRFC1123Z("Tue, 16 Jul 2024 15:54:50 +0230").value(), want);
  EXPECT_EQ(ParseRFC1123Z("Tue, 16 Jul 2024 08:24:50 -0500").value(), want);
  EXPECT_EQ(ParseRFC1123Z("Thu, 29 Feb 2024 00:00:00 +0000").value(),
            sys_days{2024y / February / 29});
}

TEST(TimeTextTest, ParseRFC1123ZRejectsOtherForms) {
  for (const char* bad : {"", "Tue, 16 Jul 2024 13:24:50 UTC", "Tue, 16 Jul 2024 13:24:50 +0000 ",
                          "Tue 16 Jul 2024 13:24:50 +0000", "Tue, 6 Jul 2024 13:24:50 +0000",
                          "Xyz, 16 Jul 2024 13:24:50 +0000", "Tue, 16 July 2024 13:24:50 +0000",
                          "Tue, 31 Jun 2024 13:24:50 +0000", "Tue, 16 Jul 2024 24:00:00 +0000",
                          "Tue, 16 Jul 2024 13:24:50 +00"}) {
    auto r = ParseRFC1123Z(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_THAT(r, HasErrorText(HasSubstr("parsing time")));
  }
}

} // namespace
} // namespace qrp
