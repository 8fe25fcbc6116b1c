#include <gtest/gtest.h>

#include "base/read_file.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp {
namespace {

using ::qrp::testing::HasErrorText;
using ::testing::StartsWith;

TEST(ReadWholeFileTest, ReadsBytesAndReportsMissingFiles) {
  testing::TempDir dir;
  std::string content("a\0b\r\n", 5);
  content += std::string(200000, 'x'); // more than one read buffer
  EXPECT_EQ(ReadWholeFile(dir.Write("f.bin", content)).value(), content);
  EXPECT_EQ(ReadWholeFile(dir.Write("empty", "")).value(), "");

  const std::string missing = dir.Path("missing.json");
  auto r = ReadWholeFile(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_THAT(r, HasErrorText(StartsWith("open " + missing + ": ")));

  EXPECT_FALSE(ReadWholeFile(dir.Path()).has_value()); // a folder is not a file
}

} // namespace
} // namespace qrp
