// The STARTUPINFOEXW the launcher passes to CreateProcess(AsUser)W, from the startup record, and
// a launch with a user token onto the interactive desktop.
#include <windows.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "base/win/unicode.h"
#include "process/process.h"
#include "process/startup_info_win.h"
#include "process/startup_record.h"

namespace qrp::process {
namespace {

// A primary token of the test's own account, standing in for the session user's.
OwnedHandle ownPrimaryToken() {
  HANDLE own = nullptr;
  OwnedHandle primary;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) {
    DuplicateTokenEx(own, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary,
                     primary.Receive());
    CloseHandle(own);
  }
  return primary;
}

TEST(StartupInfoWinTest, UserCommandNamesTheInteractiveDesktop) {
  HANDLE in = reinterpret_cast<HANDLE>(0x10);
  HANDLE out = reinterpret_cast<HANDLE>(0x14);
  HANDLE err = reinterpret_cast<HANDLE>(0x18);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(0x1000);
  StartupInfo si(BuildStartupRecord(kCreateNewProcessGroup, true), in, out, err, list);
  const STARTUPINFOEXW& x = si.Extended();
  EXPECT_EQ(si.Get(), &x.StartupInfo);
  EXPECT_EQ(x.StartupInfo.cb, sizeof(STARTUPINFOEXW));
  EXPECT_EQ(x.StartupInfo.dwFlags, static_cast<DWORD>(STARTF_USESTDHANDLES));
  ASSERT_NE(x.StartupInfo.lpDesktop, nullptr);
  EXPECT_EQ(std::wcscmp(x.StartupInfo.lpDesktop, L"winsta0\\default"), 0);
  EXPECT_EQ(x.StartupInfo.hStdInput, in);
  EXPECT_EQ(x.StartupInfo.hStdOutput, out);
  EXPECT_EQ(x.StartupInfo.hStdError, err);
  EXPECT_EQ(x.lpAttributeList, list);
  EXPECT_EQ(x.StartupInfo.lpTitle, nullptr);
  EXPECT_EQ(si.CreationFlags(),
            static_cast<DWORD>(CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                               EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED));
}

TEST(StartupInfoWinTest, SystemCommandLeavesTheDesktopUnnamed) {
  StartupInfo si(BuildStartupRecord(kCreateNewProcessGroup, false), nullptr, nullptr, nullptr,
                 nullptr);
  EXPECT_EQ(si.Extended().StartupInfo.lpDesktop, nullptr);
  EXPECT_EQ(si.Extended().StartupInfo.cb, sizeof(STARTUPINFOEXW));
  EXPECT_EQ(si.CreationFlags(),
            static_cast<DWORD>(CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                               EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED));
}

// A process created with a user token and the desktop winsta0\default starts and runs (Wine: a
// token of the test's own account; on Windows from a service, the user's session, README
// "Verified on Windows").
TEST(StartupInfoWinTest, UserTokenLaunchOnTheInteractiveDesktopRuns) {
  UserIdentity user;
  user.token = ownPrimaryToken();
  ASSERT_TRUE(user.token.IsValid());
  Cmd cmd(Context(), "cmd", {"/d", "/c", "echo on the desktop"});
  cmd.SetUser(std::move(user));
  auto out = cmd.Output();
  ASSERT_TRUE(out) << out.error()->Text();
  EXPECT_EQ(*out, "on the desktop\r\n");
}

// What the child itself reads back through GetStartupInfoW: a user command was created on
// winsta0\default; the plugin's own commands name no desktop and get the plugin's.
TEST(StartupInfoWinTest, TheChildSeesTheDesktopItWasCreatedOn) {
  UserIdentity user;
  user.token = ownPrimaryToken();
  ASSERT_TRUE(user.token.IsValid());
  Cmd asUser(Context(), QRP_DESKTOP_PROBE, {});
  asUser.SetUser(std::move(user));
  auto userDesktop = asUser.Output();
  ASSERT_TRUE(userDesktop) << userDesktop.error()->Text();
  EXPECT_EQ(*userDesktop, "winsta0\\default\r\n");

  Cmd asPlugin(Context(), QRP_DESKTOP_PROBE, {});
  auto pluginDesktop = asPlugin.Output();
  ASSERT_TRUE(pluginDesktop) << pluginDesktop.error()->Text();
  // Null lpDesktop: the child inherits the creator's desktop; Wine reports none.
  STARTUPINFOW self{};
  self.cb = sizeof self;
  GetStartupInfoW(&self);
  std::string creator = "(none)";
  if (self.lpDesktop != nullptr && self.lpDesktop[0] != L'\0') {
    creator = win::WideToUtf8(self.lpDesktop);
  }
  EXPECT_TRUE(*pluginDesktop == creator + "\r\n" || *pluginDesktop == "(none)\r\n")
      << *pluginDesktop;
}

} // namespace
} // namespace qrp::process
