// The executor on POSIX systems: running as another account, the home directory, the logind
// records. The account test creates a throwaway user and needs root.
#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "executor/executor.h"
#include "executor/sessions_posix.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::executor {
namespace {

using ::qrp::testing::IsOk;

std::string currentUserName() {
  auto self = [] {
    for (const char* var : {"USER", "LOGNAME"}) {
      if (const char* v = std::getenv(var)) {
        return std::string(v);
      }
    }
    return std::string("root");
  }();
  return self;
}

UserLookup fixedUser(const std::string& name) {
  return [name] { return LookupUser(name); };
}

TEST(ExecutorPosixTest, LookupUser) {
  auto root = LookupUser("root");
  ASSERT_THAT(root, IsOk());
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(root->home, "/root");
  auto missing = LookupUser("qrp-no-such-user");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error()->Text(), "user: unknown user qrp-no-such-user");
}

TEST(ExecutorPosixTest, ReadsLogindRecords) {
  qrp::testing::TempDir dir;
  dir.Write("sessions/2", "UID=1000\nUSER=alice\nACTIVE=1\nSTATE=active\nREMOTE=0\nCLASS=user\n"
                          "SEAT=seat0\n");
  dir.Write("sessions/2.ref", "");
  dir.Write("sessions/10", "UID=1001\nUSER=bob\nACTIVE=0\nSTATE=online\nCLASS=user\n");
  dir.Write("seats/seat0", "# This is private data.\nACTIVE=2\nACTIVE_UID=1000\n");
  const auto sessions = ReadLogindSessions(dir.Path("sessions"));
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].id, "10");
  EXPECT_EQ(sessions[1].user, "alice");
  EXPECT_EQ(ReadActiveSession(dir.Path("seats/seat0")), "2");
  EXPECT_TRUE(ReadLogindSessions(dir.Path("none")).empty());
  EXPECT_EQ(ReadActiveSession(dir.Path("none")), "");
}

TEST(ExecutorPosixTest, HomeDirOfTheSessionUser) {
  const std::string name = currentUserName();
  auto user = LookupUser(name);
  ASSERT_THAT(user, IsOk());
  SessionRunner exec(fixedUser(name));
  auto home = exec.GetHomeDir(Context());
  ASSERT_THAT(home, IsOk());
  EXPECT_EQ(*home, user->home) << "no trailing line break, the account's home";

  auto [ended, cancel] = Context::WithCancel(Context());
  cancel();
  auto failed = exec.GetHomeDir(ended);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error()->Text(), "code: ExecutorError, message: failed to run user context "
                                    "command, error: context canceled");
}

// The home folder is the user database's entry for the account's uid, whatever else the
// identity carries; an account the database does not know fails.
TEST(ExecutorPosixTest, ProfileDirectoryComesFromTheUserDatabase) {
  process::UserIdentity root;
  root.uid = 0;
  root.name = "someone-else";
  root.home = "/nonexistent/elsewhere";
  auto home = UserProfileDirectory(root);
  ASSERT_THAT(home, IsOk());
  EXPECT_EQ(*home, "/root");

  process::UserIdentity unknown;
  unknown.uid = 2147480000u;
  auto missing = UserProfileDirectory(unknown);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error()->Text(), "user: unknown userid 2147480000");

  SessionRunner ghost([] {
    process::UserIdentity u;
    u.uid = 2147480000u;
    return Result<process::UserIdentity>(std::move(u));
  });
  auto failed = ghost.GetHomeDir(Context());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error()->Text(), "code: ExecutorError, message: failed to run user context "
                                    "command, error: user: unknown userid 2147480000");
}

// Creates a throwaway account with a supplementary group; removed again at the end.
class ThrowawayUser : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to create a user and switch to it; run the tests as root";
    }
    if (std::system("command -v useradd >/dev/null && command -v groupadd >/dev/null") != 0) {
      GTEST_SKIP() << "useradd/groupadd are not installed";
    }
    name_ = "qrpt" + std::to_string(::getpid() % 100000);
    group_ = name_ + "g";
    std::system(
        ("userdel -r " + name_ + " >/dev/null 2>&1; groupdel " + group_ + " >/dev/null 2>&1")
            .c_str());
    ASSERT_TRUE(retried("groupadd " + group_));
    ASSERT_TRUE(retried("useradd -m -s /bin/sh -G " + group_ + " " + name_));
  }
  void TearDown() override {
    if (!name_.empty()) {
      std::system(("userdel -r " + name_ + " >/dev/null 2>&1").c_str());
      std::system(("groupdel " + group_ + " >/dev/null 2>&1").c_str());
    }
  }
  // The account tools refuse while another process holds the account files' lock.
  static bool retried(const std::string& command) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (std::system(command.c_str()) == 0) {
        return true;
      }
      ::usleep(200000);
    }
    return false;
  }
  std::string name_;
  std::string group_;
};

TEST_F(ThrowawayUser, UserCommandRunsAsThatUserWithItsOwnEnvironment) {
  auto user = LookupUser(name_);
  ASSERT_THAT(user, IsOk());
  const group* extra = ::getgrnam(group_.c_str());
  ASSERT_NE(extra, nullptr);
  ::setenv("QRP_PLUGIN_SECRET", "must-not-leak", 1);

  SessionRunner exec(fixedUser(name_));
  auto cmd = exec.RunUserCmd(Context(), "sh", "-c",
                             "id -u; id -g; id -G; pwd; echo \"$HOME\"; env | sort");
  ::unsetenv("QRP_PLUGIN_SECRET");
  ASSERT_THAT(cmd, IsOk());
  (*cmd)->SetDir(user->home);
  auto out = (*cmd)->CombinedOutput();
  ASSERT_THAT(out, IsOk());

  std::istringstream lines(*out);
  std::string uid, gid, groups, pwd, home;
  std::getline(lines, uid);
  std::getline(lines, gid);
  std::getline(lines, groups);
  std::getline(lines, pwd);
  std::getline(lines, home);
  EXPECT_EQ(uid, std::to_string(user->uid));
  EXPECT_EQ(gid, std::to_string(user->gid));
  std::istringstream groupList(groups);
  std::vector<std::string> ids{std::istream_iterator<std::string>(groupList), {}};
  std::ranges::sort(ids);
  std::vector<std::string> want = {std::to_string(user->gid), std::to_string(extra->gr_gid)};
  std::ranges::sort(want);
  EXPECT_EQ(ids, want) << "exactly the user's groups, none of the plugin's";
  EXPECT_EQ(pwd, user->home);
  EXPECT_EQ(home, user->home);

  std::vector<std::string> env;
  for (std::string line; std::getline(lines, line);) {
    env.push_back(line.substr(0, line.find('=')));
  }
  for (const char* var : {"HOME", "USER", "LOGNAME", "SHELL", "PATH"}) {
    EXPECT_NE(std::ranges::find(env, var), env.end()) << var << " missing";
  }
  EXPECT_EQ(std::ranges::find(env, "QRP_PLUGIN_SECRET"), env.end()) << *out;
  EXPECT_EQ(std::ranges::find(env, "QRP_SOURCE_DIR"), env.end()) << *out;
  EXPECT_NE(out->find("USER=" + name_ + "\n"), std::string::npos);

  auto homeDir = exec.GetHomeDir(Context());
  ASSERT_THAT(homeDir, IsOk());
  EXPECT_EQ(*homeDir, user->home);
}

// The lookup asks no program of the user's: while the user stops every process of theirs that
// starts (kill -STOP -1, as anyone may do to their own processes), the answer still comes at once
// and is the account's home. A shell run as the user to print $HOME would be stopped and the
// request would never be answered.
TEST_F(ThrowawayUser, HomeDirAnswersAtOnceWhileTheUserStopsTheirOwnProcesses) {
  auto user = LookupUser(name_);
  ASSERT_THAT(user, IsOk());
  SessionRunner exec(fixedUser(name_));

  auto [stopperCtx, stopStopper] = Context::WithCancel(Context());
  auto stopper = exec.RunUserCmd(stopperCtx, "sh", "-c",
                                 "echo ready; while :; do kill -STOP -1 2>/dev/null; done");
  ASSERT_THAT(stopper, IsOk());
  auto ready = (*stopper)->StdoutPipe();
  ASSERT_THAT(ready, IsOk());
  ASSERT_EQ((*stopper)->Start(), nullptr);
  char first[6] = {};
  size_t got = 0;
  while (got < sizeof first) {
    auto n = (*ready)->Read(first + got, sizeof first - got);
    ASSERT_THAT(n, IsOk());
    ASSERT_GT(*n, 0u) << "the stopper ended before it began";
    got += *n;
  }
  ASSERT_EQ(std::string(first, sizeof first), "ready\n");

  auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::seconds(20));
  const auto began = std::chrono::steady_clock::now();
  auto home = exec.GetHomeDir(ctx);
  const auto took = std::chrono::steady_clock::now() - began;
  cancel();
  stopStopper();
  ErrorPtr ended = (*stopper)->Wait();
  ASSERT_THAT(home, IsOk());
  EXPECT_EQ(*home, user->home);
  EXPECT_LT(took, std::chrono::seconds(2));
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->Text(), "context canceled") << "the stopper is ended with its whole tree";
}

TEST_F(ThrowawayUser, UnreadableDirectoryFailsAsTheUser) {
  qrp::testing::TempDir dir;
  const std::string locked = dir.Path("locked");
  ASSERT_EQ(std::system(("mkdir -m 700 " + locked).c_str()), 0);
  SessionRunner exec(fixedUser(name_));
  auto cmd = exec.RunUserCmd(Context(), "sh", "-c", "pwd");
  ASSERT_THAT(cmd, IsOk());
  (*cmd)->SetDir(locked);
  ErrorPtr err = (*cmd)->Run();
  ASSERT_NE(err, nullptr) << "the directory was entered with the plugin's rights";
  EXPECT_EQ(err->Text(), "chdir " + locked + ": Permission denied");
}

} // namespace
} // namespace qrp::executor
