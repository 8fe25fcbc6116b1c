// A bot run while another request holds the environment lock, through the built binary: the
// wait is not the bot's time (a bot with a one-second limit still runs once the lock is free),
// and the wait gives up after its own configured bound with an error that says so. The run's
// preparation (micromamba's steps before the script) has a bound of its own, which the wait does
// not count either: a hung env creation is ended with its process tree.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// The processes whose command line mentions `text`.
std::vector<std::string> processesMentioning(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) != std::string::npos) {
      found.push_back(entry.path().filename().string() + ": " + line);
    }
  }
  return found;
}

class PrepareBoundE2E : public ::testing::Test {
protected:
  void SetUp() override { box_.InstallStandIn(); }
  HttpResponse runBot(const std::string& dependencies) {
    BotTask task{.executionID = "prepare", .dependencies = dependencies, .timeoutSeconds = 1};
    task.script = BundleBot(R"py(import rpa_bot_kit
with rpa_bot_kit.Bot() as bot:
    bot.write_result("ran")
)py");
    return box_.Execute(task, TaskPlacement::Header);
  }
  PluginSandbox box_;
};

TEST_F(PrepareBoundE2E, AHungEnvCreationIsEndedWithItsTreeAtThePreparationsBound) {
  box_.Config()["conda"]["executor"]["prepareTimeoutInSeconds"] = 2;
  // The stand-in's env create waits for ever, as one whose channel never answers.
  std::ofstream(box_.InstallPath() + "/standin-hang-create").flush();
  const HttpResponse res = runBot("dependencies:\n  - python=3.11\n  - pandas=1.3.5\n");
  ASSERT_EQ(res.error, "") << box_.LastRun().err;
  EXPECT_EQ(res.status, 500) << res.body.substr(0, 800);
  const json result = ExecutionResult(res);
  const std::string error = result.value("executionError", "");
  EXPECT_THAT(error,
              HasSubstr("bot env creation was ended: the run's preparation took longer "
                        "than its bound of 2 seconds (conda.executor.prepareTimeoutInSeconds)"))
      << error;
  EXPECT_THAT(error, Not(HasSubstr("execution timed out")));
  EXPECT_EQ(OutputFile(result, "result"), std::nullopt);
  EXPECT_THAT(processesMentioning(box_.InstallPath()), ::testing::IsEmpty());
}

TEST_F(PrepareBoundE2E, TheWaitForTheLockIsNotPartOfThePreparationsBound) {
  box_.Config()["conda"]["executor"]["prepareTimeoutInSeconds"] = 1;
  const std::string lockPath = box_.InstallPath() + ".lock";
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  ASSERT_GE(fd, 0) << lockPath;
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ::close(fd);
  });
  const HttpResponse res = runBot("");
  holder.join();
  ASSERT_EQ(res.error, "") << box_.LastRun().err;
  EXPECT_EQ(res.status, 200) << res.body.substr(0, 800);
  EXPECT_EQ(OutputFile(ExecutionResult(res), "result"), "ran");
}

} // namespace
} // namespace qrp::testing
