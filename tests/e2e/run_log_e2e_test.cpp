// What the log and the answer tell about a bot run, through the built binary: the line that
// ties the request's transaction to the execution, a failed script's error output at Error, the
// output a timed-out bot printed kept in its answer, and the timeline of every run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e_result.h"
#include "support/e2e_sandbox.h"

namespace qrp::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// The log lines of the last run that hold `text`.
std::vector<std::string> linesWith(const std::string& log, std::string_view text) {
  std::vector<std::string> found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

// The one timeline line of the run, as its keys in order and their values.
std::vector<std::pair<std::string, std::string>> timeline(const std::string& log) {
  const std::vector<std::string> lines = linesWith(log, "run timeline: ");
  EXPECT_EQ(lines.size(), 1u) << log;
  std::vector<std::pair<std::string, std::string>> fields;
  if (lines.empty()) {
    return fields;
  }
  std::istringstream in(lines[0].substr(lines[0].find("run timeline: ") + 14));
  for (std::string field; in >> field;) {
    const auto eq = field.find('=');
    EXPECT_NE(eq, std::string::npos) << field;
    fields.emplace_back(field.substr(0, eq), eq == std::string::npos ? "" : field.substr(eq + 1));
  }
  return fields;
}

std::map<std::string, std::string>
asMap(const std::vector<std::pair<std::string, std::string>>& f) {
  return {f.begin(), f.end()};
}

double seconds(const std::string& value) {
  std::smatch m;
  const std::regex form(R"(^(0|\d+\.\d{3})s$)");
  EXPECT_TRUE(std::regex_match(value, m, form)) << value;
  return std::stod(value);
}

class RunLogE2E : public ::testing::Test {
protected:
  void SetUp() override { box_.InstallStandIn(); }
  PluginSandbox box_;
};

TEST_F(RunLogE2E, ASuccessfulRunLogsItsStartAndOneTimelineWithEveryPhase) {
  BotTask task{.executionID = "timed-ok", .robotID = "robot-ok", .timeoutSeconds = 60};
  task.script = BundleBot(R"py(import time
import rpa_bot_kit
with rpa_bot_kit.Bot() as bot:
    time.sleep(1)
    bot.write_result("done\n")
)py");
  const HttpResponse res = box_.Execute(task, TaskPlacement::Header, "req-timed-ok");
  ASSERT_EQ(res.status, 200) << res.body << box_.LastRun().err;
  const std::string& log = box_.LastRun().err;

  const auto start = linesWith(log, "bot run starts: ");
  ASSERT_EQ(start.size(), 1u) << log;
  EXPECT_THAT(start[0], HasSubstr(" req-timed-ok "));
  EXPECT_THAT(start[0], HasSubstr("INFO"));
  EXPECT_THAT(start[0], HasSubstr("bot run starts: executionId=timed-ok robotId=robot-ok "
                                  "context=system timeLimit=60s"));

  const auto fields = timeline(log);
  std::vector<std::string> keys;
  keys.reserve(fields.size());
  for (const auto& [k, v] : fields) {
    keys.push_back(k);
  }
  EXPECT_THAT(keys, ::testing::ElementsAre("executionId", "context", "exitCode", "lockWait",
                                           "envCheck", "env", "envTime", "script", "pause",
                                           "envRemoval", "results", "total"));
  const auto f = asMap(fields);
  EXPECT_EQ(f.at("executionId"), "timed-ok");
  EXPECT_EQ(f.at("context"), "system");
  EXPECT_EQ(f.at("exitCode"), "0");
  EXPECT_EQ(f.at("env"), "base");
  EXPECT_EQ(f.at("envTime"), "0s") << "the base env is used as it is";
  EXPECT_GE(seconds(f.at("script")), 1.0);
  EXPECT_LT(seconds(f.at("script")), 30.0);
  EXPECT_GE(seconds(f.at("pause")), 4.9);
  EXPECT_GT(seconds(f.at("envCheck")), 0.0);
  (void)seconds(f.at("lockWait"));
  (void)seconds(f.at("results"));
  double sum = 0;
  for (const char* k : {"lockWait", "envCheck", "envTime", "script", "pause", "results"}) {
    sum += seconds(f.at(k));
  }
  EXPECT_GE(seconds(f.at("total")) + 0.002, sum);
  const auto line = linesWith(log, "run timeline: ");
  ASSERT_FALSE(line.empty());
  EXPECT_THAT(line[0], HasSubstr(" req-timed-ok "));
  EXPECT_THAT(line[0], HasSubstr("INFO"));
}

TEST_F(RunLogE2E, AFailedScriptLogsItsErrorOutputAtErrorAndItsExitCode) {
  BotTask task{.executionID = "fails-loud", .robotID = "robot-9"};
  task.script = R"py(import sys
print("about to fail")
def step():
    raise ValueError("the invoice has no number")
step()
)py";
  const HttpResponse res = box_.Execute(task, TaskPlacement::Header, "req-fails-loud");
  ASSERT_EQ(res.status, 500) << res.body << box_.LastRun().err;
  const std::string& log = box_.LastRun().err;
  const auto errors = linesWith(log, "BotScript");
  ASSERT_EQ(errors.size(), 1u) << log;
  EXPECT_THAT(errors[0], HasSubstr("ERROR"));
  EXPECT_THAT(errors[0], HasSubstr(" req-fails-loud "));
  EXPECT_THAT(errors[0], HasSubstr("bot script of execution fails-loud failed: "));
  EXPECT_THAT(errors[0], HasSubstr("exit status 1"));
  EXPECT_THAT(errors[0], HasSubstr("Traceback (most recent call last):"));
  EXPECT_THAT(errors[0], HasSubstr("ValueError: the invoice has no number"));
  EXPECT_THAT(errors[0], Not(HasSubstr("about to fail"))) << "standard output is not the error";
  auto f = asMap(timeline(log));
  EXPECT_EQ(f["exitCode"], "1");
  EXPECT_EQ(f["executionId"], "fails-loud");
  EXPECT_EQ(f["results"], "0s") << "nothing was collected";
}

// The author needs what the bot printed before the limit most in exactly this run.
TEST_F(RunLogE2E, OutputPrintedBeforeTheTimeLimitIsInTheAnswerOfTheTimedOutRun) {
  BotTask task{.executionID = "slow-talker", .timeoutSeconds = 4};
  task.script = R"py(import sys, time
print("page 1 of 3 read", flush=True)
print("warning: page 2 is slow", file=sys.stderr, flush=True)
time.sleep(300)
)py";
  const HttpResponse res = box_.Execute(task, TaskPlacement::Header, "req-slow");
  ASSERT_EQ(res.status, 500) << res.body << box_.LastRun().err;
  const json result = ExecutionResult(res);
  EXPECT_THAT(result.value("executionError", ""), HasSubstr("execution timed out after 4 seconds"));
  const json& details = result["executionDetails"];
  EXPECT_THAT(details.value("scannerOutLogs", ""), HasSubstr("page 1 of 3 read"));
  const std::string errLogs = details.value("scannerErrLogs", "");
  EXPECT_EQ(errLogs.rfind("code: CondaExecutionError", 0), 0u) << errLogs;
  EXPECT_THAT(errLogs, HasSubstr("warning: page 2 is slow"));

  const std::string& log = box_.LastRun().err;
  const auto errors = linesWith(log, "BotScript");
  ASSERT_EQ(errors.size(), 1u) << log;
  EXPECT_THAT(errors[0], HasSubstr("warning: page 2 is slow"));
  auto f = asMap(timeline(log));
  EXPECT_EQ(f["exitCode"], "-");
  EXPECT_GE(seconds(f["script"]), 3.9);
  EXPECT_LT(seconds(f["script"]), 15.0);
}

TEST_F(RunLogE2E, ARunInItsOwnEnvironmentShowsTheEnvTimeAndItsRemoval) {
  BotTask task{.executionID = "own-env"};
  task.dependencies = "name: own\ndependencies:\n  - python=3.11\n  - numpy=1.26.4\n";
  task.script = BundleBot(R"py(import rpa_bot_kit
with rpa_bot_kit.Bot() as bot:
    bot.write_result("ok\n")
)py");
  const HttpResponse res = box_.Execute(task, TaskPlacement::Header);
  ASSERT_EQ(res.status, 200) << res.body << box_.LastRun().err;
  auto f = asMap(timeline(box_.LastRun().err));
  EXPECT_EQ(f["env"], "new");
  EXPECT_GT(seconds(f["envTime"]), 0.0);
  EXPECT_GT(seconds(f["envRemoval"]), 0.0);
  EXPECT_EQ(f["exitCode"], "0");
}

TEST_F(RunLogE2E, AKeptEnvironmentIsShownMadeThenReused) {
  box_.Config()["conda"]["executor"]["botEnvCacheSize"] = 2;
  BotTask task{.executionID = "kept-1"};
  task.dependencies = "name: kept\ndependencies:\n  - python=3.11\n  - numpy=1.26.4\n";
  task.script = BundleBot(R"py(import rpa_bot_kit
with rpa_bot_kit.Bot() as bot:
    bot.write_result("ok\n")
)py");
  for (const char* want : {"cached-new", "cached"}) {
    const HttpResponse res = box_.Execute(task, TaskPlacement::Header);
    ASSERT_EQ(res.status, 200) << res.body << box_.LastRun().err;
    auto f = asMap(timeline(box_.LastRun().err));
    EXPECT_EQ(f["env"], want);
    EXPECT_GT(seconds(f["envTime"]), 0.0) << "made, or checked before it is used";
    EXPECT_EQ(f["envRemoval"], "0s") << "a kept environment stays";
    task.executionID = "kept-2";
  }
}

} // namespace
} // namespace qrp::testing
