#include <unistd.h>

#include <gtest/gtest.h>

#include "conda/command_text.h"

namespace qrp::conda {
namespace {

// The kernel refuses one argument string of 32 pages or more.
TEST(CommandTextPosix, ShLimitStaysBelowThirtyTwoPages) {
  const size_t posix = ShellTextLimit(ShellKind::Posix);
  EXPECT_GT(posix, 64u * 1024);
  EXPECT_LT(posix, static_cast<size_t>(::sysconf(_SC_PAGESIZE)) * 32);
}

} // namespace
} // namespace qrp::conda
