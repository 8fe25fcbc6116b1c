// Several plugin processes at once on one machine, as the agent starts them for requests that
// arrive together: bot runs in the base environment, bot runs that need a bot environment and an
// install that changes the base environment. They take turns through the environment lock; each
// run must come back with its own results, and no run folder or bot environment may remain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/archive/archive_builder.h"
#include "support/e2e_sandbox.h"
#include "support/http_server.h"

namespace qrp::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using json = nlohmann::json;

// The bot of every run: its result names the run (from its own inputs) and the environment it
// ran in, so that a result delivered to the wrong request shows.
constexpr std::string_view kBot = R"py(import os
import rpa_bot_kit
with rpa_bot_kit.Bot() as bot:
    print("running " + bot.input("token"))
    bot.write_result(bot.input("token") + "|" + os.environ.get("CONDA_DEFAULT_ENV", ""))
    bot.write_result_json({"token": bot.input("token"), "outputDir": bot.output_dir})
)py";

constexpr std::string_view kBotEnvDeps =
    "name: needs-numpy\ndependencies:\n  - python=3.11\n  - numpy=1.26.4\n";

// The base environment the install brings the machine to: one package more than the sandbox's.
constexpr std::string_view kNewBaseDeps = "name: base-rpa-env\n"
                                          "channels:\n"
                                          "  - conda-forge\n"
                                          "dependencies:\n"
                                          "  - python=3.11\n"
                                          "  - requests=2.31.0\n"
                                          "  - six=1.16.0\n";

struct Job {
  std::string requestID = {};
  std::string executionID = {}; // empty for the install
  std::string expectedEnv = {};
  std::string request = {};
  ChildRun run = {};
};

TEST(ConcurrentE2E, BaseRunsBotEnvRunsAndAnInstallAtOnceAllSucceedAndLeaveNothingBehind) {
  PluginSandbox box;
  box.InstallStandIn();

  // The install's delivery, should it decide to download (the installed version is current).
  const std::string archive = box.Path("delivery/micromamba.tar.bz2");
  fs::create_directories(fs::path(archive).parent_path());
  ASSERT_EQ(WriteMicromambaArchive(archive, SourcePath("tests/fixtures/micromamba/micromamba"),
                                   "micromamba"),
            "");
  LocalHttpServer server;
  server.Serve("/dl/micromamba.tar.bz2", {.file = archive});
  auto& conda = box.Config()["conda"];
  conda["downloadURL"] = server.Url("/dl/micromamba.tar.bz2");
  conda["installerHashSum"] = Sha256Hex(ReadFile(archive));
  conda["baseDependencies"] = TestAgent::Base64(kNewBaseDeps);
  box.WriteConfig();

  const std::string executePath = box.Config()["pluginPath"]["rpaExecute"];
  std::vector<Job> jobs;
  const auto addRun = [&](const std::string& id, bool ownEnv) {
    BotTask task{.executionID = id, .robotID = "robot-" + id, .script = BundleBot(kBot)};
    task.inputs = {{"token", "token-of-" + id}};
    if (ownEnv) {
      task.dependencies = std::string(kBotEnvDeps);
    }
    const std::string requestID = "req-" + id;
    jobs.push_back({.requestID = requestID,
                    .executionID = id,
                    .expectedEnv = ownEnv ? "bot-rpa-env" : "base-rpa-env",
                    .request = HttpRequest(
                        "POST", executePath,
                        {{"X-Request-Id", requestID},
                         {"Tessarine-Plugin-Task-Input", box.Agent().Encrypt(task.ToJson())}})});
  };
  for (const char* id : {"base-1", "base-2", "base-3"}) {
    addRun(id, false);
  }
  for (const char* id : {"own-env-1", "own-env-2"}) {
    addRun(id, true);
  }
  jobs.push_back(
      {.requestID = "req-install",
       .request = HttpRequest("POST", "/rpa/install", {{"X-Request-Id", "req-install"}})});

  // Every process is started at the same moment, each by its own thread, as the agent would.
  std::latch start(static_cast<std::ptrdiff_t>(jobs.size()));
  std::vector<std::thread> threads;
  threads.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      jobs[i].run = RunChild(
          {PluginBinary(), box.ConfigPath(), box.Path("rpa_plugin_" + std::to_string(i) + ".log")},
          {.input = jobs[i].request, .workDir = box.Root(), .timeout = std::chrono::seconds(240)});
    });
  }
  for (auto& t : threads) {
    t.join();
  }

  for (const Job& job : jobs) {
    SCOPED_TRACE(job.requestID);
    ASSERT_FALSE(job.run.timedOut) << job.run.err;
    ASSERT_EQ(job.run.startError, "");
    EXPECT_EQ(job.run.exitCode, 0);
    const HttpResponse res = ParseHttpResponse(job.run.out);
    ASSERT_EQ(res.error, "") << job.run.out << job.run.err;
    ASSERT_EQ(res.status, 200) << res.body << "\n" << job.run.err;
    EXPECT_EQ(res.Header("X-Request-Id"), job.requestID);
    if (job.executionID.empty()) {
      continue; // the install: its record is checked through its effect below
    }
    const json result = json::parse(res.body, nullptr, false);
    ASSERT_TRUE(result.is_object()) << res.body;
    EXPECT_EQ(result.value("status", ""), "Success");
    EXPECT_EQ(result.value("executionId", ""), job.executionID);
    EXPECT_EQ(result.value("robotId", ""), "robot-" + job.executionID);
    const json& out = result["executionOutput"];
    ASSERT_TRUE(out.is_object() && out.contains("result") && out.contains("executionMessages"))
        << res.body;
    EXPECT_EQ(DecodeBase64(out["result"].get<std::string>()),
              "token-of-" + job.executionID + "|" + job.expectedEnv);
    const json messages = json::parse(
        DecodeBase64(out["executionMessages"].get<std::string>()).value_or(""), nullptr, false);
    ASSERT_TRUE(messages.is_object());
    EXPECT_EQ(messages.value("token", ""), "token-of-" + job.executionID);
    EXPECT_EQ(messages.value("outputDir", ""), box.Path("work/" + job.executionID + "/Output"));
    EXPECT_THAT(result["executionDetails"].value("scannerOutLogs", ""),
                HasSubstr("running token-of-" + job.executionID));
  }

  // Nothing of the runs remains: no run folder, no bot environment; the base environment is
  // the one the install asked for.
  std::vector<std::string> leftovers;
  for (const auto& entry : fs::directory_iterator(box.WorkPath())) {
    leftovers.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(leftovers, ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(box.Path("install/envs/bot-rpa-env")));
  EXPECT_TRUE(fs::is_directory(box.Path("install/envs/base-rpa-env")));
  EXPECT_EQ(ReadFile(box.Path("downloads/conda.yaml")), kNewBaseDeps);
  EXPECT_FALSE(fs::exists(box.Path("downloads/micromamba-tmp"))) << "the install's temp folder";
  const ChildRun exported = RunChild({box.Path("install/micromamba"), "env", "--name",
                                      "base-rpa-env", "export", "-r", box.InstallPath()},
                                     {});
  EXPECT_EQ(exported.exitCode, 0) << exported.err;
  EXPECT_THAT(exported.out, HasSubstr("six=1.16.0"));
}

} // namespace
} // namespace qrp::testing
