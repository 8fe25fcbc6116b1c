// The Windows session functions against the real (under Wine: stub) terminal services, and the
// home directory through a user token.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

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

} // namespace
} // namespace qrp::executor
