// SessionRunner over an injected user lookup: command shapes, error wrapping, the home directory.
#include <gtest/gtest.h>

#include "executor/executor.h"
#include "executor/session_choice.h"
#include "process/shell_flavor.h"
#include "support/error_matchers.h"

namespace qrp::executor {
namespace {

using ::qrp::testing::ErrorIs;
using ::qrp::testing::IsOk;

UserLookup failingLookup(int* calls, const ErrorPtr& err) {
  return [calls, err]() -> Result<process::UserIdentity> {
    ++*calls;
    return Fail(err);
  };
}

TEST(ExecutorTest, SystemCommandNeverLooksUpAUser) {
  int calls = 0;
  SessionRunner exec(failingLookup(&calls, ErrNoActiveSession()));
  auto cmd = exec.RunSystemCmd(Context(), "cmd", "/c", "echo a && echo b");
  ASSERT_THAT(cmd, IsOk());
  EXPECT_EQ((*cmd)->Program(), "cmd");
  EXPECT_EQ((*cmd)->Args(), (std::vector<std::string>{"/c", "echo a && echo b"}));
  EXPECT_EQ((*cmd)->CreationFlags(), process::kCreateNewProcessGroup);
  EXPECT_EQ((*cmd)->User(), nullptr);
  EXPECT_FALSE((*cmd)->Dir() || (*cmd)->Env()) << "directory and environment are the caller's";
  EXPECT_EQ(calls, 0);
}

TEST(ExecutorTest, UserCommandLooksTheUserUpEveryTime) {
  int calls = 0;
  SessionRunner exec([&calls]() -> Result<process::UserIdentity> {
    process::UserIdentity user;
    user.uid = 1000 + static_cast<uint32_t>(calls++);
    user.name = "alice";
    return user;
  });
  for (uint32_t i = 0; i < 2; ++i) {
    auto cmd = exec.RunUserCmd(Context(), "cmd", "/c", "x");
    ASSERT_THAT(cmd, IsOk());
    ASSERT_NE((*cmd)->User(), nullptr);
    EXPECT_EQ((*cmd)->User()->uid, 1000 + i);
    EXPECT_EQ((*cmd)->CreationFlags(), process::kCreateNewProcessGroup);
  }
  EXPECT_EQ(calls, 2);
}

TEST(ExecutorTest, FailedLookupIsWrapped) {
  int calls = 0;
  SessionRunner exec(failingLookup(&calls, ErrNoActiveSession()));
  auto cmd = exec.RunUserCmd(Context(), "cmd", "/c", "x");
  ASSERT_FALSE(cmd.has_value());
  EXPECT_EQ(cmd.error()->Text(),
            "code: ExecutorError, message: failed to get the token for active user, error: no "
            "active session");
  EXPECT_THAT(cmd, ErrorIs(ErrNoActiveSession()));

  auto home = exec.GetHomeDir(Context());
  ASSERT_FALSE(home.has_value());
  EXPECT_EQ(home.error()->Text(),
            "code: ExecutorError, message: failed to get user context command, error: code: "
            "ExecutorError, message: failed to get the token for active user, error: no active "
            "session");
}

} // namespace
} // namespace qrp::executor
