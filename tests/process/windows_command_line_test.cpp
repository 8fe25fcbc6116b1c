// The Windows command-line rules are pure text functions, tested on every platform.
#include <gtest/gtest.h>

#include <set>

#include "process/windows_command_line.h"

namespace qrp::process {
namespace {

TEST(QuoteWindowsArgTest, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(C:\dir\)", R"(C:\dir\)"}, // not enclosed: trailing backslashes stay single
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\"b c)", R"("a\\\\\"b c")"},
      {R"(\\server\share)", R"(\\server\share)"},
      {"echo %USERPROFILE%", R"("echo %USERPROFILE%")"},
      {"a && b", R"("a && b")"},
      {"x&y|z<w>", "x&y|z<w>"},
      {"new\nline", "new\nline"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteWindowsArg(c.in), c.want) << "input: " << c.in;
  }
}

TEST(QuoteWindowsArgTest, CommandLines) {
  EXPECT_EQ(BuildWindowsCommandLine("cmd", {"/c", "echo %USERPROFILE%"}),
            R"(cmd /c "echo %USERPROFILE%")");
  EXPECT_EQ(BuildWindowsCommandLine(R"(C:\Program Files\x.exe)", {"", "a\"b"}),
            R"("C:\Program Files\x.exe" "" a\"b)");
  EXPECT_EQ(BuildWindowsCommandLine("cmd", {}), "cmd");
}

TEST(LookPathWindowsTest, SearchOrderAndExtensions) {
  const std::set<std::string> files = {R"(C:\Windows\System32\cmd.exe)",
                                       R"(C:\tools\run.bat)",
                                       R"(C:\tools\run.cmd)",
                                       R"(C:\bin\tool.exe)",
                                       R"(C:\bin\data.txt)",
                                       R"(C:\quoted dir\q.exe)",
                                       R"(.\local.exe)",
                                       R"(C:\abs\direct.exe)"};
  auto isFile = [&](const std::string& p) { return files.contains(p); };
  const std::string path = R"(C:\Windows\System32;;"C:\quoted dir";C:\tools\;C:\bin)";
  struct Case {
    std::string file, pathExt;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"cmd", "", R"(C:\Windows\System32\cmd.exe)"},
      {"cmd", ".COM;.EXE;.BAT", R"(C:\Windows\System32\cmd.exe)"},
      {"run", ".COM;.EXE;.BAT;.CMD", R"(C:\tools\run.bat)"}, // PATHEXT order decides
      {"run", ".CMD;.BAT", R"(C:\tools\run.cmd)"},
      {"run", "CMD", R"(C:\tools\run.cmd)"}, // dot added
      {"tool.exe", "", R"(C:\bin\tool.exe)"},
      {"data.txt", "", R"(C:\bin\data.txt)"}, // a given extension is tried as is
      {"data", "", std::nullopt},
      {"q", "", R"(C:\quoted dir\q.exe)"},
      {"local", "", std::nullopt}, // the current directory is never searched
      {R"(C:\abs\direct)", "", R"(C:\abs\direct.exe)"},
      {R"(C:\abs\missing)", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LookPathWindows(c.file, path, c.pathExt, isFile), c.want) << c.file;
  }
  EXPECT_EQ(LookPathWindows("local", ".;", "", isFile), std::nullopt)
      << "a relative PATH entry would search the current directory";
}

} // namespace
} // namespace qrp::process
