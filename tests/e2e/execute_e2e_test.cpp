// Bot runs through the built binary, against the stand-in micromamba: results returned and
// verified, a bot environment made and removed, failures, the time limit with its process
// tree, a missing manifest, and tasks the plugin cannot take.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "support/e2e_result.h"
#include "support/e2e_sandbox.h"
#include "support/env_var.h"
#include "support/session_user.h"

namespace qrp::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

std::string details(const json& result, const char* key) {
  return result["executionDetails"].value(key, "");
}

class ExecuteE2E : public ::testing::Test {
protected:
  void SetUp() override { box_.InstallStandIn(); }

  // The run folders of an execution are gone.
  void expectRunFoldersRemoved(const std::string& executionID) {
    EXPECT_FALSE(fs::exists(box_.Path("work/" + executionID)))
        << "work directory left behind for " << executionID;
  }

  PluginSandbox box_;
};

TEST_F(ExecuteE2E, SystemBotReturnsItsThreeVerifiedResultFiles) {
  BotTask task{.executionID = "all-three", .robotID = "robot-3"};
  task.inputs = {{"name", "Ada"}, {"Plugin_Output_Dir", "overridden by the plugin"}};
  task.script = BundleBot(R"py(import os, sys
import rpa_bot_kit
with rpa_bot_kit.Bot() as bot:
    print("hello from the bot to " + bot.input("name"))
    bot.write_result("Result for " + bot.input("name") + " <&>\n")
    bot.write_error("warnings: none\n")
    bot.write_result_json({"name": bot.input("name"), "outputDir": bot.output_dir,
                           "env": os.environ.get("CONDA_DEFAULT_ENV"), "argc": len(sys.argv)})
)py");
  const HttpResponse res = box_.Execute(task, TaskPlacement::Header, "req-all-three");
  ASSERT_EQ(res.error, "") << box_.LastRun().out << box_.LastRun().err;
  EXPECT_EQ(box_.LastRun().exitCode, 0);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Header("Content-Type"), "text/json");
  EXPECT_EQ(res.Header("Tessarine-Plugin-Broker-Path"), "/rpa/results");
  EXPECT_EQ(res.Header("Tessarine-Plugin-Persist-Data"), "true");
  EXPECT_EQ(res.Header("X-Request-Id"), "req-all-three");

  const json result = ExecutionResult(res);
  EXPECT_EQ(result.value("status", ""), "Success");
  EXPECT_EQ(result.value("executionId", ""), "all-three");
  EXPECT_EQ(result.value("robotId", ""), "robot-3");
  EXPECT_FALSE(result.contains("executionError"));
  EXPECT_EQ(OutputFile(result, "result"), "Result for Ada <&>\n");
  EXPECT_EQ(OutputFile(result, "error"), "warnings: none\n");
  const json messages =
      json::parse(OutputFile(result, "executionMessages").value_or(""), nullptr, false);
  ASSERT_TRUE(messages.is_object());
  EXPECT_EQ(messages.value("name", ""), "Ada");
  EXPECT_EQ(messages.value("outputDir", ""), box_.Path("work/all-three/Output"));
  EXPECT_EQ(messages.value("env", ""), "base-rpa-env");
  EXPECT_EQ(messages.value("argc", 0), 2);
  EXPECT_THAT(details(result, "scannerOutLogs"), HasSubstr("hello from the bot to Ada"));
  expectRunFoldersRemoved("all-three");
}

// The pause after a run and the clean-up are not the script's time: a quick bot under a limit
// shorter than that pause succeeds.
TEST_F(ExecuteE2E, QuickBotSucceedsUnderALimitShorterThanThePauseAfterIt) {
  BotTask task{.executionID = "quick", .timeoutSeconds = 4};
  task.script = BundleBot(R"py(import rpa_bot_kit
with rpa_bot_kit.Bot() as bot:
    bot.write_result("quick")
)py");
  const HttpResponse res = box_.Execute(task, TaskPlacement::Header, "req-quick");
  ASSERT_EQ(res.error, "") << box_.LastRun().out << box_.LastRun().err;
  ASSERT_EQ(res.status, 200) << res.body;
  const json result = ExecutionResult(res);
  EXPECT_EQ(result.value("status", ""), "Success");
  EXPECT_EQ(OutputFile(result, "result"), "quick");
  expectRunFoldersRemoved("quick");
}

TEST_F(ExecuteE2E, TaskInTheBodyAndAResultFileWhoseDigestNoLongerMatches) {
  BotTask task{.executionID = "changed-after-manifest"};
  task.script = BundleBot(R"py(import os
import rpa_bot_kit
with rpa_bot_kit.Bot() as bot:
    bot.write_result("kept\n")
    bot.write_error("listed\n")
# Error.txt changes after the manifest was written: its digest no longer matches.
with open(os.path.join(bot.output_dir, "Error.txt"), "w") as f:
    f.write("changed\n")
)py");
  const HttpResponse res = box_.Execute(task, TaskPlacement::Body);
  ASSERT_EQ(res.error, "") << box_.LastRun().out << box_.LastRun().err;
  ASSERT_EQ(res.status, 200) << res.body;
  const json result = ExecutionResult(res);
  EXPECT_EQ(result.value("status", ""), "Success");
  EXPECT_EQ(OutputFile(result, "result"), "kept\n");
  EXPECT_EQ(OutputFile(result, "error"), std::nullopt);
  EXPECT_EQ(OutputFile(result, "executionMessages"), std::nullopt);
  EXPECT_THAT(box_.LastRun().err, HasSubstr("error while validating hash for file: Error.txt"));
  expectRunFoldersRemoved("changed-after-manifest");
}

TEST_F(ExecuteE2E, BotWithPackagesMissingFromTheBaseRunsInABotEnvThatIsRemovedAfterwards) {
  BotTask task{.executionID = "own-env"};
  task.dependencies = "name: own-env\ndependencies:\n  - python=3.11\n  - numpy=1.26.4\n";
  task.script = BundleBot(R"py(import os, sys
import rpa_bot_kit
with rpa_bot_kit.Bot() as bot:
    bot.write_result(os.environ.get("CONDA_DEFAULT_ENV", "") + "|" + sys.prefix)
)py");
  const HttpResponse res = box_.Execute(task, TaskPlacement::Header);
  ASSERT_EQ(res.error, "") << box_.LastRun().out << box_.LastRun().err;
  ASSERT_EQ(res.status, 200) << res.body;
  const json result = ExecutionResult(res);
  EXPECT_EQ(OutputFile(result, "result"), "bot-rpa-env|" + box_.Path("install/envs/bot-rpa-env"));
  EXPECT_FALSE(fs::exists(box_.Path("install/envs/bot-rpa-env")));
  EXPECT_TRUE(fs::exists(box_.Path("install/envs/base-rpa-env")));
  expectRunFoldersRemoved("own-env");
}

// A bot that reports its temporary folder (TMPDIR, TMP, TEMP, what Python's tempfile takes, its
// owner) after writing a file into it.
constexpr const char* kTempReportingBot = R"py(import os, tempfile
import rpa_bot_kit
with rpa_bot_kit.Bot() as bot:
    fd, name = tempfile.mkstemp(prefix="bot")
    os.write(fd, b"x")
    os.close(fd)
    bot.write_result_json({k: os.environ.get(k, "") for k in ("TMPDIR", "TMP", "TEMP")} |
                          {"gettempdir": tempfile.gettempdir(), "wrote": name,
                           "owner": os.stat(tempfile.gettempdir()).st_uid})
)py";

// The temporary folder the plugin was started with gets nothing from a run: every process of
// the run (micromamba's env creation, which in 2.x leaves activation scripts behind, and the bot)
// writes into the run's own folder, which goes with the run.
TEST_F(ExecuteE2E, EveryProcessOfARunKeepsItsTemporaryFilesInTheRunsFolderWhichGoesWithIt) {
  std::ofstream(box_.InstallPath() + "/micromamba.version") << "2.8.1\n";
  const std::string systemTemp = box_.Path("system temp");
  fs::create_directories(systemTemp);
  std::vector<std::pair<std::string, std::string>> previous;
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
    previous.emplace_back(name, SetEnvVar(name, systemTemp));
  }
  BotTask task{.executionID = "temp-run"};
  task.script = BundleBot(kTempReportingBot);
  task.dependencies = "dependencies:\n  - python=3.11\n  - pandas=1.3.5\n";
  const HttpResponse res = box_.Execute(task, TaskPlacement::Header);
  for (const auto& [name, value] : previous) {
    SetEnvVar(name, value);
  }
  ASSERT_EQ(res.status, 200) << res.body << box_.LastRun().err;
  const json result = ExecutionResult(res);
  ASSERT_EQ(result.value("status", ""), "Success") << res.body;
  const json seen =
      json::parse(OutputFile(result, "executionMessages").value_or(""), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << res.body;
  const std::string runTemp = box_.Path("work/temp-run/tmp");
  for (const char* key : {"TMPDIR", "TMP", "TEMP", "gettempdir"}) {
    EXPECT_EQ(seen.value(key, ""), runTemp) << key;
  }
  EXPECT_THAT(seen.value("wrote", ""), StartsWith(runTemp + "/bot"));
  EXPECT_THAT(box_.LastRun().err, HasSubstr(R"(Creating new env: "bot-rpa-env")"));
  EXPECT_TRUE(fs::is_empty(systemTemp)) << "a run's process wrote into the system's temp folder";
  expectRunFoldersRemoved("temp-run");
}

TEST_F(ExecuteE2E, FailingBotGives500WithItsErrorOutput) {
  BotTask task{.executionID = "failing", .robotID = "robot-f"};
  task.script = R"py(import sys
print("working on it")
sys.stderr.write("boom: the invoice portal refused the login\n")
sys.exit(3)
)py";
  const HttpResponse res = box_.Execute(task, TaskPlacement::Header, "req-failing");
  ASSERT_EQ(res.error, "") << box_.LastRun().out << box_.LastRun().err;
  EXPECT_EQ(box_.LastRun().exitCode, 0);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.Header("Content-Type"), "text/json");
  EXPECT_EQ(res.Header("X-Request-Id"), "req-failing");
  const json result = ExecutionResult(res);
  EXPECT_EQ(result.value("status", ""), "Failed");
  EXPECT_EQ(result.value("executionId", ""), "failing");
  EXPECT_EQ(result.value("robotId", ""), "robot-f");
  const std::string error = result.value("executionError", "");
  EXPECT_THAT(error, HasSubstr("code: CondaExecutionError, message: bot execution failed"));
  const std::string errLogs = details(result, "scannerErrLogs");
  EXPECT_THAT(errLogs, StartsWith(error));
  EXPECT_THAT(errLogs, HasSubstr("boom: the invoice portal refused the login"));
  EXPECT_THAT(details(result, "scannerOutLogs"), HasSubstr("working on it"));
  EXPECT_EQ(result["executionOutput"], json::object());
  expectRunFoldersRemoved("failing");
}

// The bot starts a child of its own and both outlive the time limit; the pids go to a file
// outside the run folders so that the test can look for them afterwards.
TEST_F(ExecuteE2E, BotPastItsTimeLimitIsKilledWithItsChildrenAndItsFoldersRemoved) {
  const std::string pidFile = box_.Path("bot.pids");
  BotTask task{.executionID = "too-slow", .timeoutSeconds = 6};
  task.inputs = {{"pidFile", pidFile}};
  task.script = BundleBot(R"py(import os, subprocess, sys, time
import rpa_bot_kit
bot = rpa_bot_kit.Bot()
child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(300)"])
with open(bot.input("pidFile"), "w") as f:
    f.write("%d %d\n" % (os.getpid(), child.pid))
with open(os.path.join(bot.output_dir, "Result.txt"), "w") as f:
    f.write("never collected")
time.sleep(300)
)py");
  const HttpResponse res = box_.Execute(task, TaskPlacement::Header);
  ASSERT_EQ(res.error, "") << box_.LastRun().out << box_.LastRun().err;
  EXPECT_EQ(box_.LastRun().exitCode, 0);
  EXPECT_EQ(res.status, 500);
  const json result = ExecutionResult(res);
  EXPECT_EQ(result.value("status", ""), "Failed");
  EXPECT_THAT(result.value("executionError", ""),
              HasSubstr("bot execution failed, error: execution timed out after 6 seconds"));
  EXPECT_EQ(result["executionOutput"], json::object());
  expectRunFoldersRemoved("too-slow");

  std::ifstream pids(pidFile);
  int botPid = 0, childPid = 0;
  ASSERT_TRUE(pids >> botPid >> childPid) << "the bot did not start within its time limit";
  // The kill is sent before the response; give the system a moment to finish the processes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((ProcessAlive(botPid) || ProcessAlive(childPid)) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(ProcessAlive(botPid)) << "bot " << botPid << " outlived its time limit";
  EXPECT_FALSE(ProcessAlive(childPid)) << "bot's child " << childPid << " outlived the time limit";
  for (const int pid : {botPid, childPid}) {
    if (ProcessAlive(pid)) {
      KillProcess(pid); // not left running for minutes after a failure
    }
  }
}

TEST_F(ExecuteE2E, BotWithoutManifestFailsWithFailedToReadResult) {
  BotTask task{.executionID = "no-manifest"};
  task.script = R"py(import base64, json, os, sys
inputs = json.loads(base64.b64decode(sys.argv[1]))
with open(os.path.join(inputs["Plugin_Output_Dir"], "Result.txt"), "w") as f:
    f.write("unlisted")
)py";
  const HttpResponse res = box_.Execute(task, TaskPlacement::Header);
  ASSERT_EQ(res.error, "") << box_.LastRun().out << box_.LastRun().err;
  EXPECT_EQ(res.status, 500);
  const json result = ExecutionResult(res);
  EXPECT_EQ(result.value("status", ""), "Failed");
  const std::string error = result.value("executionError", "");
  EXPECT_THAT(error, HasSubstr("message: failed to read result"));
  EXPECT_THAT(error, HasSubstr("failed to read meta crypt file"));
  EXPECT_EQ(result["executionOutput"], json::object());
  expectRunFoldersRemoved("no-manifest");
}

// Tasks the plugin cannot take: they never reach a bot run, so no micromamba is needed.
struct BadTaskCase {
  const char* name;
  int status;
  const char* errorPart;   // part of "executionError"
  std::string executionID; // echoed as far as the task could be read
  // Builds the request from the sandbox (whose agent encrypts).
  std::function<std::string(PluginSandbox&)> request;

  friend void PrintTo(const BadTaskCase& c, std::ostream* os) { *os << c.name; }
};

std::string executeWith(const HeaderList& headers, std::string_view body = {}) {
  HeaderList all = {{"X-Request-Id", "req-bad"}};
  all.insert(all.end(), headers.begin(), headers.end());
  return HttpRequest("POST", "/rpa/execute", all, body);
}

const BotTask kGoodTask{.executionID = "good", .script = "print('hi')\n"};

class BadTaskE2E : public ::testing::TestWithParam<BadTaskCase> {};

TEST_P(BadTaskE2E, IsAnsweredWithAFailedResult) {
  PluginSandbox box;
  const BadTaskCase& c = GetParam();
  const HttpResponse res = box.Send(c.request(box));
  ASSERT_EQ(res.error, "") << box.LastRun().out << box.LastRun().err;
  EXPECT_EQ(box.LastRun().exitCode, 0);
  EXPECT_EQ(res.status, c.status) << res.body;
  EXPECT_EQ(res.Header("Content-Type"), "text/json");
  EXPECT_EQ(res.Header("X-Request-Id"), "req-bad");
  const json result = ExecutionResult(res);
  EXPECT_EQ(result.value("status", ""), "Failed");
  EXPECT_EQ(result.value("executionId", "absent"), c.executionID);
  const std::string error = result.value("executionError", "");
  EXPECT_THAT(error, HasSubstr(c.errorPart));
  EXPECT_THAT(details(result, "scannerErrLogs"), StartsWith(error));
  EXPECT_EQ(result["executionOutput"], json::object());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadTaskE2E,
    ::testing::Values(
        BadTaskCase{"NoTaskAtAll", 400, "failed to decrypt with OAEP", "",
                    [](PluginSandbox&) { return executeWith({}); }},
        BadTaskCase{"HeaderNotBase64", 400, "failed to decode base64", "",
                    [](PluginSandbox&) {
                      return executeWith({{"Tessarine-Plugin-Task-Input", "not base64!"}});
                    }},
        BadTaskCase{"EncryptedForAnotherAgent", 400, "failed to decrypt with OAEP", "",
                    [](PluginSandbox&) {
                      TestAgent other;
                      return executeWith({}, other.Encrypt(kGoodTask.ToJson()));
                    }},
        BadTaskCase{
            "NotATaskObject", 400, "", "",
            [](PluginSandbox& box) { return executeWith({}, box.Agent().Encrypt(R"([1, 2])")); }},
        BadTaskCase{
            "TimeLimitAsText", 400, "", "half-read",
            [](PluginSandbox& box) {
              return executeWith(
                  {{"Tessarine-Plugin-Task-Input",
                    box.Agent().Encrypt(
                        R"({"executionID": "half-read", "executionTimeoutInSeconds": "9"})")}});
            }},
        // The header wins: a good task in the body is never read.
        BadTaskCase{"BadHeaderGoodBody", 400, "failed to decode base64", "",
                    [](PluginSandbox& box) {
                      return executeWith({{"Tessarine-Plugin-Task-Input", "%%%"}},
                                         box.Agent().Encrypt(kGoodTask.ToJson()));
                    }},
        // Decryptable but not valid: the pipeline refuses it, which is a 500.
        BadTaskCase{"BlankScript", 500, "input validation failed", "blank-script",
                    [](PluginSandbox& box) {
                      BotTask t = kGoodTask;
                      t.executionID = "blank-script";
                      json task = json::parse(t.ToJson());
                      task["script"] = " \t ";
                      return executeWith({}, box.Agent().Encrypt(task.dump()));
                    }}),
    [](const ::testing::TestParamInfo<BadTaskCase>& info) { return info.param.name; });

// A user run's bot gets a temporary folder of its own in the run's folder, which that user owns
// and writes to (its profile's folder, which may hold a blank, is never used), while micromamba
// running as root keeps to the run's root-only one.
class ExecuteAsUserE2E : public SessionUserTest {};

TEST_F(ExecuteAsUserE2E, AUserRunsBotWritesIntoATemporaryFolderOfItsOwnInTheRunsFolder) {
  user_->Wrap();
  BotTask task{.executionID = "user-temp", .context = "user", .timeoutSeconds = 60};
  task.script = BundleBot(kTempReportingBot);
  const HttpResponse res = box_.Execute(task, TaskPlacement::Header);
  ASSERT_EQ(res.status, 200) << res.body << box_.LastRun().err;
  const json result = ExecutionResult(res);
  ASSERT_EQ(result.value("status", ""), "Success") << res.body << box_.LastRun().err;
  const json seen =
      json::parse(OutputFile(result, "executionMessages").value_or(""), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << res.body;
  const std::string userTemp = box_.Path("work/user-temp/tmp-user");
  for (const char* key : {"TMPDIR", "TMP", "TEMP", "gettempdir"}) {
    EXPECT_EQ(seen.value(key, ""), userTemp) << key;
  }
  EXPECT_THAT(seen.value("wrote", ""), StartsWith(userTemp + "/bot"));
  EXPECT_EQ(seen.value("owner", -1), static_cast<int>(user_->Uid()));
  EXPECT_FALSE(fs::exists(box_.Path("work/user-temp")));
}

} // namespace
} // namespace qrp::testing
