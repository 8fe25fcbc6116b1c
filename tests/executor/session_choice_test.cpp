// The choice of the interactive session, over injected session lists.
#include <gtest/gtest.h>

#include "executor/session_choice.h"
#include "support/error_matchers.h"
#include "support/log_capture.h"

namespace qrp::executor {
namespace {

using ::qrp::testing::IsOk;

constexpr uint32_t kDisconnected = 4; // WTSDisconnected
constexpr uint32_t kIdle = 5;         // WTSIdle

TEST(ChooseActiveSessionTest, Table) {
  struct Case {
    const char* name;
    std::vector<WTS_SESSION_INFO> sessions;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"services session only", {{0, nullptr, WTSActive}}, std::nullopt},
      {"session 0 and a disconnected 1",
       {{0, nullptr, WTSActive}, {1, nullptr, kDisconnected}},
       std::nullopt},
      {"disconnected 1 then active 2", {{1, nullptr, kDisconnected}, {2, nullptr, WTSActive}}, 2},
      {"first active wins",
       {{0, nullptr, WTSActive}, {3, nullptr, WTSActive}, {2, nullptr, WTSActive}},
       3},
      {"idle passed over", {{5, nullptr, kIdle}, {7, nullptr, WTSActive}}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ChooseActiveSession(c.sessions);
    if (c.want) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), ErrNoActiveSession());
      EXPECT_EQ(got.error()->Text(), "no active session");
    }
  }
}

TEST(ActiveSessionIDTest, LogsTheChosenSession) {
  testing::LogCapture capture(log::LevelInfo);
  auto id = ActiveSessionID(
      std::vector<WTS_SESSION_INFO>{{1, nullptr, kDisconnected}, {2, nullptr, WTSActive}});
  ASSERT_THAT(id, IsOk());
  EXPECT_EQ(*id, 2u);
  EXPECT_TRUE(capture.Contains("active session id: 2")) << capture.Text();
}

TEST(ActiveSessionIDTest, FailuresAreNotLogged) {
  testing::LogCapture capture(log::LevelTrace);
  Result<std::vector<WTS_SESSION_INFO>> failed =
      std::unexpected(NewError("call native WTSEnumerateSessionsW: Access is denied."));
  auto id = ActiveSessionID(failed);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error()->Text(),
            "get current user session token: call native WTSEnumerateSessionsW: Access is denied.");

  auto none = ActiveSessionID(std::vector<WTS_SESSION_INFO>{{0, nullptr, WTSActive}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ErrNoActiveSession());
  EXPECT_FALSE(capture.Contains("active session id")) << capture.Text();
}

TEST(ChooseSessionUserTest, LogindThenUtmp) {
  const LogindSession desktop = ParseLogindSession(
      "3", "# This is private data.\nUID=1000\nUSER=alice\nACTIVE=1\nSTATE=active\nREMOTE=0\n"
           "TYPE=x11\nCLASS=user\nSEAT=seat0\n");
  EXPECT_EQ(desktop.user, "alice");
  EXPECT_TRUE(desktop.active);
  EXPECT_FALSE(desktop.remote);

  LogindSession greeter = desktop;
  greeter.id = "c1";
  greeter.user = "lightdm";
  greeter.klass = "greeter";
  LogindSession remote = desktop;
  remote.id = "4";
  remote.user = "bob";
  remote.remote = true;
  LogindSession background = desktop;
  background.id = "5";
  background.user = "carol";
  background.active = false;
  background.state = "online";
  LogindSession other = desktop;
  other.id = "6";
  other.user = "dave";

  const std::vector<UtmpLogin> logins = {
      {"erin", "pts/0", "10.0.0.9", true}, // remote
      {"frank", "tty2", "", false},        // gone
      {"grace", "tty1", "", true},
      {"heidi", ":0", ":0", true},
  };
  struct Case {
    const char* name;
    std::vector<LogindSession> sessions;
    std::string seatActive;
    std::vector<UtmpLogin> logins;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"seat's active session", {other, desktop}, "3", logins, "alice"},
      {"no seat file: first active local user session",
       {greeter, remote, background, other},
       "",
       logins,
       "dave"},
      {"greeter, remote and background only: utmp",
       {greeter, remote, background},
       "c1",
       logins,
       "grace"},
      {"no logind", {}, "", {logins[0], logins[1], logins[3]}, "heidi"},
      {"nothing local", {remote}, "", {logins[0], logins[1]}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ChooseSessionUser(c.sessions, c.seatActive, c.logins);
    if (c.want) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), ErrNoActiveSession());
    }
  }
}

} // namespace
} // namespace qrp::executor
