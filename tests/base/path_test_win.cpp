#include <gtest/gtest.h>
#include <windows.h>

#include "base/path.h"

namespace qrp::path {
namespace {

TEST(PathTest, HostAbsUsesTheWorkingDirectory) {
  wchar_t wide[MAX_PATH];
  const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, wide);
  ASSERT_GT(n, 0u);
  char buf[4 * MAX_PATH];
  const int len = ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), buf, sizeof buf,
                                        nullptr, nullptr);
  const std::string cwd(buf, static_cast<size_t>(len));
  EXPECT_EQ(Abs("a\\..\\b").value(), Join({cwd, "b"}));
  EXPECT_EQ(Abs("a/b").value(), Join({cwd, "a", "b"}));
  EXPECT_EQ(Abs("").value(), Clean(cwd));
  EXPECT_EQ(Abs("C:\\x\\.\\y\\..").value(), "C:\\x");
  EXPECT_EQ(Separator, '\\');
}

} // namespace
} // namespace qrp::path
