#include <gtest/gtest.h>

#include <string>

#include "base/path.h"

namespace qrp::path {
namespace {

struct Case {
  std::string in, want;
};

TEST(PathTest, PosixClean) {
  const Case cases[] = {{"", "."},
                        {"abc/", "abc"},
                        {"/", "/"},
                        {"//abc//def", "/abc/def"},
                        {"abc/./def/.", "abc/def"},
                        {"abc/def/../..", "."},
                        {"/abc/def/../../..", "/"},
                        {"abc/def/../../..", ".."},
                        {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
                        {"/../abc", "/abc"},
                        {"abc/../../././../def", "../../def"},
                        {"../", ".."}};
  for (const auto& c : cases) {
    EXPECT_EQ(PosixClean(c.in), c.want) << c.in;
  }
}

TEST(PathTest, WinClean) {
  const Case cases[] = {{"", "."},
                        {"c:", "c:."},
                        {"c:\\", "c:\\"},
                        {"c:/abc//def/", "c:\\abc\\def"},
                        {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
                        {"c:\\abc\\def\\..\\..", "c:\\"},
                        {"c:\\..\\abc", "c:\\abc"},
                        {"/", "\\"},
                        {"\\\\host\\share\\foo\\..\\bar", "\\\\host\\share\\bar"},
                        {"//host/share/foo/../../../baz", "\\\\host\\share\\baz"},
                        {"\\\\host\\share", "\\\\host\\share"},
                        {"a/../c:/b", ".\\c:\\b"},
                        {"C:\\Program Files\\Orlentvaxis\\plugins\\rpa\\.\\..",
                         "C:\\Program Files\\Orlentvaxis\\plugins"}};
  for (const auto& c : cases) {
    EXPECT_EQ(WinClean(c.in), c.want) << c.in;
  }
}

TEST(PathTest, JoinSkipsEmptyElementsAndCleans) {
  EXPECT_EQ(WinJoin({"C:\\Program Files\\Orlentvaxis\\", "log", "rpa_plugin.log"}),
            "C:\\Program Files\\Orlentvaxis\\log\\rpa_plugin.log");
  EXPECT_EQ(WinJoin({"..\\tmp\\rpa", "", "b0b", "Output"}), "..\\tmp\\rpa\\b0b\\Output");
  EXPECT_EQ(WinJoin({"C:", "a", "b"}), "C:a\\b");
  EXPECT_EQ(WinJoin({"C:", "\\a"}), "C:\\a");
  EXPECT_EQ(WinJoin({"\\", "\\\\a\\b", "c"}), "\\a\\b\\c"); // never becomes a UNC path
  EXPECT_EQ(WinJoin({"//host/share", "foo/bar"}), "\\\\host\\share\\foo\\bar");
  EXPECT_EQ(WinJoin({"", ""}), "");
  EXPECT_EQ(PosixJoin({"a", "", "b/", "../c"}), "a/c");
  EXPECT_EQ(PosixJoin({"", "/x"}), "/x");
  EXPECT_EQ(PosixJoin({"", ""}), "");
}

TEST(PathTest, BaseDirIsAbs) {
  EXPECT_EQ(WinBase("C:\\a\\b.exe"), "b.exe");
  EXPECT_EQ(WinBase("C:\\a\\b\\\\"), "b");
  EXPECT_EQ(WinBase("C:\\"), "\\");
  EXPECT_EQ(WinBase(""), ".");
  EXPECT_EQ(WinDir("C:\\Program Files\\rpa\\plugin.exe"), "C:\\Program Files\\rpa");
  EXPECT_EQ(WinDir("plugin.exe"), ".");
  EXPECT_EQ(WinDir("C:plugin.exe"), "C:.");
  EXPECT_EQ(WinDir("\\\\host\\share\\x"), "\\\\host\\share\\");
  EXPECT_EQ(WinDir("\\\\host\\share"), "\\\\host\\share");
  EXPECT_TRUE(WinIsAbs("C:\\x"));
  EXPECT_TRUE(WinIsAbs("\\\\host\\share\\x"));
  EXPECT_FALSE(WinIsAbs("C:x"));
  EXPECT_FALSE(WinIsAbs("\\x"));
  EXPECT_EQ(PosixBase("/a/b/"), "b");
  EXPECT_EQ(PosixBase("/"), "/");
  EXPECT_EQ(PosixDir("/opt/rpa/plugin"), "/opt/rpa");
  EXPECT_EQ(PosixDir("plugin"), ".");
  EXPECT_EQ(PosixDir("/plugin"), "/");
  EXPECT_TRUE(PosixIsAbs("/x"));
  EXPECT_FALSE(PosixIsAbs("x/y"));
}

} // namespace
} // namespace qrp::path
