#include <gtest/gtest.h>

#include <string_view>

#include "base/trim.h"

namespace qrp {
namespace {

TEST(TrimSpace, CutsTheGivenSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view text, space, want;
  };
  const Case cases[] = {
      {" \t\r\n\v\f 1.5.12 \r\n", kAsciiSpace, "1.5.12"},
      {"a b\tc", kAsciiSpace, "a b\tc"}, // inner space stays
      {"x", kAsciiSpace, "x"},
      {" \n\t ", kAsciiSpace, ""},
      {"", kAsciiSpace, ""},
      {"\r\n text\r\n", " \t", "\r\n text\r\n"}, // only the set given counts
      {"\t value \t", " \t", "value"},
      {"\xc2\xa0x\xc2\xa0", kAsciiSpace, "\xc2\xa0x\xc2\xa0"}, // no-break space is not ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.text, c.space), c.want) << "text: \"" << c.text << "\"";
  }
}

} // namespace
} // namespace qrp
