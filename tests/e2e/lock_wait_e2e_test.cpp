// A bot run while another request holds the environment lock, through the built binary: the
// wait is not the bot's time (a bot with a one-second limit still runs once the lock is free),
// and the wait gives up after its own configured bound with an error that says so.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/e2e_result.h"
#include "support/e2e_sandbox.h"

namespace qrp::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

struct LockWaitCase {
  const char* name;
  int lockTimeoutSeconds; // conda.executor.envLockTimeoutInSeconds; 0: not configured
  int heldSeconds;        // how long another request holds the lock exclusive
  bool wantRun;

  friend void PrintTo(const LockWaitCase& c, std::ostream* os) { *os << c.name; }
};

class LockWaitE2E : public ::testing::TestWithParam<LockWaitCase> {
protected:
  void SetUp() override { box_.InstallStandIn(); }
  PluginSandbox box_;
};

TEST_P(LockWaitE2E, TheWaitIsNotTheBotsTimeAndHasItsOwnBound) {
  const LockWaitCase& c = GetParam();
  if (c.lockTimeoutSeconds > 0) {
    box_.Config()["conda"]["executor"]["envLockTimeoutInSeconds"] = c.lockTimeoutSeconds;
  }
  // Another plugin process's hold, as an install's: flock on the lock file beside the
  // installation.
  const std::string lockPath = box_.InstallPath() + ".lock";
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  ASSERT_GE(fd, 0) << lockPath;
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::seconds(c.heldSeconds));
    ::close(fd);
  });

  BotTask task{.executionID = "lock-wait", .timeoutSeconds = 1};
  task.script = BundleBot(R"py(import rpa_bot_kit
with rpa_bot_kit.Bot() as bot:
    bot.write_result("ran")
)py");
  const HttpResponse res = box_.Execute(task, TaskPlacement::Header);
  holder.join();

  ASSERT_EQ(res.error, "") << box_.LastRun().err;
  const json result = ExecutionResult(res);
  if (c.wantRun) {
    EXPECT_EQ(res.status, 200) << res.body.substr(0, 800);
    EXPECT_EQ(OutputFile(result, "result"), "ran");
    EXPECT_THAT(box_.LastRun().err, HasSubstr("waiting for the shared environment lock"));
    return;
  }
  EXPECT_EQ(res.status, 500) << res.body.substr(0, 800);
  EXPECT_THAT(result.value("executionError", ""),
              HasSubstr("gave up waiting for the shared environment lock " + lockPath +
                        " after 1s: another request still holds it"));
  EXPECT_THAT(result.value("executionError", ""), Not(HasSubstr("timed out")));
  EXPECT_EQ(OutputFile(result, "result"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LockWaitE2E,
    ::testing::Values(LockWaitCase{"HeldLongerThanTheBotsTimeLimit", 0, 3, true},
                      LockWaitCase{"HeldLongerThanTheConfiguredWait", 1, 4, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qrp::testing
