// Windows specifics of the launch: real cmd /c lines, the raw command line, handle inheritance,
// and a launch with a user token and that user's environment block.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "proc_test_util.h"
#include "process/process.h"
#include "process/shell_flavor.h"
#include "support/env_var.h"
#include "support/temp_dir.h"

namespace qrp::process {
namespace {

TEST(CmdWindowsTest, CmdRunsChainedCommands) {
  struct Case {
    std::string text;
    std::string wantStdout;
    std::string wantErr; // empty: success
  };
  const Case cases[] = {
      {"echo one && echo two", "one \r\ntwo\r\n", ""},
      {"echo first && exit 4 && echo never", "first \r\n", "exit status 4"},
      {"echo %OS%", "Windows_NT\r\n", ""},
  };
  const ShellFlavor& shell = HostShell();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Cmd cmd(Context(), std::string(shell.program), {std::string(shell.programSwitch), c.text});
    auto out = cmd.StdoutPipe();
    ASSERT_TRUE(out);
    ASSERT_EQ(cmd.Start(), nullptr);
    auto text = ReadAll(**out);
    ErrorPtr err = cmd.Wait();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.wantStdout);
    EXPECT_EQ(err ? err->Text() : "", c.wantErr);
  }
}

TEST(CmdWindowsTest, RawCommandLineKeepsQuotedPaths) {
  qrp::testing::TempDir dir;
  const std::filesystem::path copy =
      std::filesystem::path(dir.Path("dir with blank")) / "helper.exe";
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::copy_file(testing::HelperPath(), copy);
  Cmd cmd(Context(), "cmd", {});
  // cmd strips the outer quotes and runs the rest as written.
  cmd.SetRawCommandLine("cmd /c \"\"" + copy.string() + "\" args \"x y\" z\"");
  auto out = cmd.Output();
  ASSERT_TRUE(out) << out.error()->Text();
  EXPECT_EQ(*out, "[x y]\r\n[z]\r\n");
}

TEST(CmdWindowsTest, OnlyTheChildsOwnHandlesAreInherited) {
  // An inheritable handle of the plugin, as other code might leave one.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  Cmd cmd(Context(), testing::HelperPath(),
          {"handles", std::to_string(reinterpret_cast<uintptr_t>(event))});
  auto out = cmd.Output();
  CloseHandle(event);
  ASSERT_TRUE(out) << out.error()->Text();
  EXPECT_EQ(*out, "closed\r\n");
}

TEST(CmdWindowsTest, UserTokenLaunchGetsTheUsersEnvironment) {
  HANDLE own = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own));
  HANDLE primary = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(own, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary,
                               &primary));
  CloseHandle(own);
  UserIdentity user;
  user.token.Reset(primary);

  const std::string previous = ::qrp::testing::SetEnvVar("QRP_PLUGIN_SECRET", "must-not-leak");
  Cmd cmd(Context(), testing::HelperPath(), {"env"});
  cmd.SetUser(std::move(user));
  auto out = cmd.Output();
  ::qrp::testing::SetEnvVar("QRP_PLUGIN_SECRET", previous);
  ASSERT_TRUE(out) << out.error()->Text();
  EXPECT_NE(out->find("USERPROFILE="), std::string::npos) << *out;
  EXPECT_EQ(out->find("QRP_PLUGIN_SECRET"), std::string::npos) << "the plugin's variables leaked";
}

TEST(CmdWindowsTest, EnvironmentChangesApplyOnTopOfTheUsersEnvironment) {
  HANDLE own = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own));
  HANDLE primary = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(own, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary,
                               &primary));
  CloseHandle(own);
  UserIdentity user;
  user.token.Reset(primary);

  const std::string previous = ::qrp::testing::SetEnvVar("QRP_PLUGIN_SECRET", "must-not-leak");
  Cmd cmd(Context(), testing::HelperPath(), {"env"});
  cmd.SetUser(std::move(user));
  cmd.SetEnvChanges({{"MAMBA_ROOT_PREFIX=C:\\Program Files\\mm"}, {"userprofile"}});
  auto out = cmd.Output();
  ::qrp::testing::SetEnvVar("QRP_PLUGIN_SECRET", previous);
  ASSERT_TRUE(out) << out.error()->Text();
  std::string lower = *out;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(lower.find("systemroot="), std::string::npos) << "the user's block is the base";
  EXPECT_NE(out->find("MAMBA_ROOT_PREFIX=C:\\Program Files\\mm"), std::string::npos) << *out;
  EXPECT_EQ(lower.find("userprofile="), std::string::npos) << "removed without regard to case";
  EXPECT_EQ(out->find("QRP_PLUGIN_SECRET"), std::string::npos) << "the plugin's variables leaked";
}

} // namespace
} // namespace qrp::process
