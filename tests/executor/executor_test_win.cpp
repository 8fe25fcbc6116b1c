// The Windows session functions against the real (under Wine: stub) terminal services, and the
// home directory through a user token.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/trim.h"
#include "base/win/unicode.h"
#include "executor/executor.h"
#include "executor/sessions_win.h"

namespace qrp::executor {
namespace {

TEST(SessionsWindowsTest, EnumerationAndTokenLookupReportThroughTheirTexts) {
  auto sessions = WTSEnumerateSessions();
  if (!sessions) {
    EXPECT_TRUE(sessions.error()->Text().starts_with("call native WTSEnumerateSessionsW: "))
        << sessions.error()->Text();
  }
  auto token = GetTokenForActiveUser();
  if (!token) {
    const std::string text = token.error()->Text();
    EXPECT_TRUE(IsError(token.error(), ErrNoActiveSession()) ||
                text.starts_with("get current user session token: ") ||
                text.starts_with("call native WTSQueryUserToken: "))
        << text;
  }
}

TEST(SessionsWindowsTest, HomeDirectoryThroughASessionToken) {
  auto token = DuplicateUserTokenFromSessionID(1);
  if (!token) {
    // Real Windows: only the local system account may query a session's token.
    EXPECT_TRUE(token.error()->Text().starts_with("call native WTSQueryUserToken: "))
        << token.error()->Text();
    GTEST_SKIP() << "no session token here: " << token.error()->Text();
  }
  ASSERT_NE(token->Get(), nullptr);
  auto shared = std::make_shared<process::OwnedHandle>(std::move(*token));
  SessionRunner exec([shared]() -> Result<process::UserIdentity> {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), shared->Get(), GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      return Fail(NewError("duplicate token handle"));
    }
    process::UserIdentity user;
    user.token.Reset(copy);
    return user;
  });
  auto home = exec.GetHomeDir(Context());
  ASSERT_TRUE(home) << home.error()->Text();
  EXPECT_FALSE(home->empty());
  EXPECT_EQ(home->find('%'), std::string::npos) << "USERPROFILE was not expanded: " << *home;
  EXPECT_EQ(home->find_first_of("\r\n"), std::string::npos) << "line break not trimmed";
  EXPECT_TRUE(std::filesystem::is_directory(*home)) << *home;
}

// A primary token of the test's own account, as WTSQueryUserToken would give one of the session
// user's.
process::OwnedHandle ownPrimaryToken() {
  HANDLE own = nullptr;
  process::OwnedHandle primary;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) {
    DuplicateTokenEx(own, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary,
                     primary.Receive());
    CloseHandle(own);
  }
  return primary;
}

UserLookup ownAccount() {
  return []() -> Result<process::UserIdentity> {
    process::UserIdentity user;
    user.token = ownPrimaryToken();
    if (!user.token.IsValid()) {
      return Fail(NewError("no token of the test's own account"));
    }
    return user;
  };
}

// USERPROFILE of the token's default environment, as cmd prints it with its AutoRun off.
std::string profileVariable(const Context& ctx) {
  process::Cmd echo(ctx, "cmd", {"/d", "/c", "echo %USERPROFILE%"});
  echo.SetUser(*ownAccount()());
  auto out = echo.Output();
  return out ? std::string(TrimSpace(*out)) : "(failed: " + out.error()->Text() + ")";
}

TEST(HomeDirWindowsTest, HomeDirIsTheProfileFolderOfTheToken) {
  SessionRunner exec(ownAccount());
  auto home = exec.GetHomeDir(Context());
  ASSERT_TRUE(home) << home.error()->Text();
  EXPECT_EQ(*home, profileVariable(Context())) << "the folder the user's environment names";
  EXPECT_TRUE(std::filesystem::is_directory(win::Utf8ToWide(*home))) << *home;

  process::UserIdentity tokenless;
  auto none = UserProfileDirectory(tokenless);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error()->Text(), "GetUserProfileDirectory: the user has no token");
}

// The user's own cmd AutoRun (HKCU\Software\Microsoft\Command Processor), set for the test and
// put back afterwards.
class UserAutoRun : public ::testing::Test {
protected:
  static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Command Processor";
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                              &key_, nullptr),
              ERROR_SUCCESS);
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key_, L"AutoRun", nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      std::wstring old(size / sizeof(wchar_t) + 1, L'\0');
      size = static_cast<DWORD>(old.size() * sizeof(wchar_t));
      RegQueryValueExW(key_, L"AutoRun", nullptr, &type, reinterpret_cast<BYTE*>(old.data()),
                       &size);
      old.resize(wcsnlen(old.c_str(), old.size()));
      previous_ = std::move(old);
      previousType_ = type;
    }
  }
  void TearDown() override {
    if (key_ == nullptr) {
      return;
    }
    if (previous_) {
      RegSetValueExW(key_, L"AutoRun", 0, previousType_,
                     reinterpret_cast<const BYTE*>(previous_->c_str()),
                     static_cast<DWORD>((previous_->size() + 1) * sizeof(wchar_t)));
    } else {
      RegDeleteValueW(key_, L"AutoRun");
    }
    RegCloseKey(key_);
  }
  void setAutoRun(const std::wstring& command) {
    ASSERT_EQ(RegSetValueExW(key_, L"AutoRun", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(command.c_str()),
                             static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

  HKEY key_ = nullptr;
  std::optional<std::wstring> previous_;
  DWORD previousType_ = REG_SZ;
};

// An AutoRun that prints another folder and then waits: the answer still comes at once and is
// the profile folder. cmd /c "echo %USERPROFILE%" as the user, the earlier lookup, runs the AutoRun
// first on Windows: the answer would have come a minute later, naming C:\elsewhere first. Wine's
// cmd runs no AutoRun, so under Wine this row shows the answer only; README "Verified on
// Windows" has the check on Windows.
TEST_F(UserAutoRun, HomeDirIgnoresAnAutoRunThatPrintsAnotherFolderAndWaits) {
  const std::string want = profileVariable(Context());
  setAutoRun(L"echo C:\\elsewhere& ping -n 60 127.0.0.1 >nul");
  SessionRunner exec(ownAccount());
  auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::seconds(30));
  const auto began = std::chrono::steady_clock::now();
  auto home = exec.GetHomeDir(ctx);
  const auto took = std::chrono::steady_clock::now() - began;
  cancel();
  ASSERT_TRUE(home) << home.error()->Text();
  EXPECT_EQ(*home, want);
  EXPECT_LT(took, std::chrono::seconds(2));
}

} // namespace
} // namespace qrp::executor
