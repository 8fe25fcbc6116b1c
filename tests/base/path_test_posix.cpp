#include <gtest/gtest.h>
#include <unistd.h>

#include "base/path.h"

namespace qrp::path {
namespace {

TEST(PathTest, HostAbsUsesTheWorkingDirectory) {
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  EXPECT_EQ(Abs("a/../b").value(), Join({buf, "b"}));
  EXPECT_EQ(Abs("").value(), Clean(buf));
  EXPECT_EQ(Abs("/x/./y/..").value(), "/x");
  EXPECT_EQ(Separator, '/');
}

} // namespace
} // namespace qrp::path
