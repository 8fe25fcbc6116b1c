// The Windows program end to end under Wine, driven from Linux as the agent drives it: one
// request on standard input, the response on standard output. Install downloads a Windows
// stand-in micromamba.exe from 127.0.0.1; bots run through Wine's cmd.exe with the stand-in
// python.exe, which carries out the few instructions written in app.py.
//
// Environment: QRP_WIN_PLUGIN (the .exe), QRP_WIN_STANDIN_DIR (folder of the stand-in
// micromamba.exe and python.exe), WINEPREFIX (a prefix whose wineserver is already running, so
// that no server inherits the plugin's output pipes).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixtures/archive/archive_builder.h"
#include "support/e2e_http.h"
#include "support/e2e_process.h"
#include "support/e2e_result.h"
#include "support/e2e_sandbox.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/test_agent.h"

namespace qrp::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using json = nlohmann::json;

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Wine, found on PATH (the child is started with execve, which does not search).
std::string wineProgram() {
  std::string_view dirs = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / "wine";
    if (fs::is_regular_file(candidate)) {
      return candidate.string();
    }
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
  }
  return "/usr/bin/wine";
}

// The path Wine gives a file of the build machine: its root is drive Z:.
std::string winPath(const std::string& unixPath) {
  std::string out = "Z:" + unixPath;
  for (char& c : out) {
    if (c == '/') {
      c = '\\';
    }
  }
  return out;
}

// The quoted Base64 record of an install or uninstall answer.
json installRecord(const HttpResponse& res) {
  const std::string& body = res.body;
  if (body.size() < 2 || body.front() != '"' || body.back() != '"') {
    ADD_FAILURE() << "not a quoted Base64 text: " << body;
    return nullptr;
  }
  auto decoded = DecodeBase64(std::string_view(body).substr(1, body.size() - 2));
  return decoded ? json::parse(*decoded, nullptr, false) : json(nullptr);
}

class WineE2E : public ::testing::Test {
protected:
  void SetUp() override {
    plugin_ = envOr("QRP_WIN_PLUGIN", "");
    standins_ = envOr("QRP_WIN_STANDIN_DIR", "");
    ASSERT_TRUE(fs::is_regular_file(plugin_)) << "QRP_WIN_PLUGIN: " << plugin_;
    ASSERT_TRUE(fs::is_regular_file(fs::path(standins_) / "micromamba.exe")) << standins_;
    // A blank in every path, as under "Program Files".
    root_ = dir_.Path("sand box");
    for (const char* sub : {"agent", "downloads", "work", "delivery"}) {
      fs::create_directories(fs::path(root_) / sub);
    }
    agent_ = std::make_unique<TestAgent>(TestAgentOptions{.dir = path("agent")});
    const std::string archive = path("delivery/micromamba.tar.bz2");
    ASSERT_EQ(WriteMicromambaArchive(archive, standins_ + "/micromamba.exe", "micromamba.exe"), "");
    server_.Serve("/dl/micromamba.tar.bz2", {.file = archive});
    config_ = PluginConfig({.agentConfig = winPath(agent_->ConfigPath()),
                            .keyPasswordFile = winPath(agent_->PasswordFilePath()),
                            .downloads = winPath(path("downloads")),
                            .install = winPath(path("install")),
                            .work = winPath(path("work")),
                            .downloadURL = server_.Url("/dl/micromamba.tar.bz2"),
                            .installerHashSum = Sha256Hex(ReadFile(archive))});
  }

  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  void writeConfig(const std::string& file) const {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << config_.dump(2);
  }

  ChildRun runPlugin(std::vector<std::string> args, std::string_view input,
                     const std::string& exe = {}) {
    std::vector<std::string> argv = {wineProgram(), exe.empty() ? plugin_ : exe};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildRun run = RunChild(
        argv,
        {.input = std::string(input), .workDir = root_, .timeout = std::chrono::seconds(180)});
    lastErr_ = run.err;
    return run;
  }

  HttpResponse send(std::string_view request) {
    writeConfig(path("rpa_agent_plugin_cfg.json"));
    const ChildRun run = runPlugin(
        {winPath(path("rpa_agent_plugin_cfg.json")), winPath(path("rpa_plugin.log"))}, request);
    EXPECT_FALSE(run.timedOut) << "the plugin did not end; standard error:\n" << run.err;
    EXPECT_EQ(run.exitCode, 0) << run.err;
    HttpResponse res = ParseHttpResponse(run.out);
    EXPECT_EQ(res.error, "") << run.out << "\n" << run.err;
    return res;
  }

  HttpResponse execute(const BotTask& task, std::string_view requestID = "wine-req") {
    return send(HttpRequest("POST", "/rpa/execute",
                            {{"X-Request-Id", std::string(requestID)},
                             {"Tessarine-Plugin-Task-Input", agent_->Encrypt(task.ToJson())}}));
  }

  void install() {
    const HttpResponse res = send(HttpRequest("POST", "/rpa/install", {{"X-Request-Id", "inst"}}));
    ASSERT_EQ(res.status, 200) << res.body << "\n" << lastErr_;
    ASSERT_EQ(installRecord(res).value("resultCode", -1), 0) << res.body;
  }

  TempDir dir_;
  std::string plugin_, standins_, root_, lastErr_;
  std::unique_ptr<TestAgent> agent_;
  LocalHttpServer server_;
  json config_;
};

TEST_F(WineE2E, VersionPrintsTheRecordOfTheWindowsBuild) {
  const ChildRun run = runPlugin({"Version"}, "");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const json v = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(v.is_object()) << run.out;
  EXPECT_EQ(v.value("name", ""), "quorvane-rpa-plugin.exe");
  EXPECT_EQ(v.value("file_version", ""), "1.0.184.0");
  EXPECT_EQ(run.out.back(), '}') << "no line break after the record";
}

TEST_F(WineE2E, UnknownPathAndUnreadableTaskAreAnsweredNotCrashedOn) {
  const HttpResponse notFound = send(HttpRequest("GET", "/rpa/nothing-here", {}));
  EXPECT_EQ(notFound.status, 404);
  EXPECT_THAT(notFound.body, HasSubstr("ErrInvalidPluginPath"));

  const HttpResponse bad = send(HttpRequest(
      "POST", "/rpa/execute",
      {{"X-Request-Id", "bad-task"}, {"Tessarine-Plugin-Task-Input", "bm90IGEgdGFzaw=="}}));
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(bad.Header("X-Request-Id"), "bad-task");
  EXPECT_EQ(ExecutionResult(bad).value("status", ""), "Failed");
}

TEST_F(WineE2E, InstallRunsABotAsTheSystemAndUninstallsByRequest) {
  ASSERT_NO_FATAL_FAILURE(install());
  EXPECT_EQ(server_.Hits("/dl/micromamba.tar.bz2"), 1);
  EXPECT_TRUE(fs::is_regular_file(path("install/micromamba.exe")));
  EXPECT_TRUE(fs::is_regular_file(path("install/condabin/mamba_hook.bat")));
  EXPECT_TRUE(fs::is_regular_file(path("install/envs/base-rpa-env/python.exe")));

  BotTask task{.executionID = "win-bot", .robotID = "robot-w"};
  task.dependencies = std::string(kSandboxBaseDeps);
  task.inputs = {{"name", "Ada"}};
  task.script = "# instructions for the stand-in python.exe\n"
                "out hello from the bot\n"
                "err a warning from the bot\n"
                "input name\n"
                "input Plugin_Output_Dir\n"
                "file Result.txt Result for Ada <&>\\n\n"
                "file Error.txt warnings: none\\n\n"
                "file result.json {\"name\": \"Ada\"}\n"
                "manifest Result.txt Error.txt result.json\n";
  const HttpResponse res = execute(task, "req-win-bot");
  ASSERT_EQ(res.status, 200) << res.body << "\n" << lastErr_;
  EXPECT_EQ(res.Header("X-Request-Id"), "req-win-bot");
  const json result = ExecutionResult(res);
  EXPECT_EQ(result.value("status", ""), "Success");
  EXPECT_EQ(OutputFile(result, "result"), "Result for Ada <&>\n");
  EXPECT_EQ(OutputFile(result, "error"), "warnings: none\n");
  EXPECT_EQ(OutputFile(result, "executionMessages"), "{\"name\": \"Ada\"}");
  const std::string out = result["executionDetails"].value("scannerOutLogs", "");
  EXPECT_THAT(out, HasSubstr("hello from the bot"));
  EXPECT_THAT(out, HasSubstr("Ada"));
  EXPECT_THAT(out, HasSubstr(winPath(path("work")) + "\\win-bot\\Output"));
  EXPECT_THAT(result["executionDetails"].value("scannerErrLogs", ""),
              HasSubstr("a warning from the bot"));
  EXPECT_FALSE(fs::exists(path("work/win-bot"))) << "run folders left behind";

  const HttpResponse removed =
      send(HttpRequest("POST", "/rpa/uninstall", {{"X-Request-Id", "uninst"}}));
  EXPECT_EQ(removed.status, 200) << removed.body << "\n" << lastErr_;
  EXPECT_EQ(installRecord(removed).value("resultCode", -1), 0) << removed.body;
  EXPECT_FALSE(fs::exists(path("install/micromamba.exe")));
}

TEST_F(WineE2E, BotNeedingMorePackagesGetsItsOwnEnvironmentWhichIsRemovedAfterwards) {
  ASSERT_NO_FATAL_FAILURE(install());
  BotTask task{.executionID = "own-env"};
  task.dependencies = std::string(kSandboxBaseDeps) + "  - numpy=1.26.4\n";
  task.script = "out in my own environment\nfile Result.txt own\nmanifest Result.txt\n";
  const HttpResponse res = execute(task);
  ASSERT_EQ(res.status, 200) << res.body << "\n" << lastErr_;
  EXPECT_EQ(OutputFile(ExecutionResult(res), "result"), "own");
  EXPECT_THAT(lastErr_, HasSubstr("bot-rpa-env"));
  EXPECT_FALSE(fs::exists(path("install/envs/bot-rpa-env"))) << "bot environment left behind";
  EXPECT_TRUE(fs::exists(path("install/envs/base-rpa-env")));
}

TEST_F(WineE2E, FailingBotReportsItsStatusAndOutput) {
  ASSERT_NO_FATAL_FAILURE(install());
  BotTask task{.executionID = "fails"};
  task.dependencies = std::string(kSandboxBaseDeps);
  task.script = "out before the failure\nerr it went wrong\nexit 3\n";
  const HttpResponse res = execute(task);
  EXPECT_EQ(res.status, 500) << res.body;
  const json result = ExecutionResult(res);
  EXPECT_EQ(result.value("status", ""), "Failed");
  EXPECT_THAT(result["executionDetails"].value("scannerErrLogs", ""), HasSubstr("it went wrong"));
  EXPECT_FALSE(fs::exists(path("work/fails")));
}

TEST_F(WineE2E, BotPastItsTimeLimitIsEndedWithItsWholeJob) {
  ASSERT_NO_FATAL_FAILURE(install());
  const std::string beats = path("heartbeat");
  BotTask task{.executionID = "too-slow", .timeoutSeconds = 8};
  task.dependencies = std::string(kSandboxBaseDeps);
  task.script = "child 120 " + winPath(beats) + "\nfile Result.txt never collected\nsleep 120000\n";
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse res = execute(task);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(res.status, 500) << res.body;
  const json result = ExecutionResult(res);
  EXPECT_THAT(result.value("executionError", ""), HasSubstr("timed out after 8 seconds"));
  EXPECT_EQ(result["executionOutput"], json::object());

  // The bot's child beats every 100 ms while it lives: no beat may follow the plugin's end.
  ASSERT_TRUE(fs::exists(beats)) << "the bot's child never ran";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto before = fs::file_size(beats);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(fs::file_size(beats), before) << "the bot's child outlived the time limit";
  EXPECT_FALSE(fs::exists(path("work/too-slow")));
}

TEST_F(WineE2E, UninstallModeRemovesMicromambaWithTheConfigurationBesideTheProgram) {
  ASSERT_NO_FATAL_FAILURE(install());
  const std::string folder = path("Orlentvaxis/plugins/rpa");
  fs::create_directories(folder);
  const std::string copy = folder + "/quorvane-rpa-plugin.exe";
  fs::copy_file(plugin_, copy);
  writeConfig(folder + "/rpa_agent_plugin_cfg.json");
  const ChildRun run = runPlugin({"ignored", "ignored", "uninstallconda", "ignored"}, "", copy);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("Conda uninstalled successfully"));
  EXPECT_FALSE(fs::exists(path("install/micromamba.exe")));

  const ChildRun again = runPlugin({"-", "-", "uninstallconda"}, "", copy);
  EXPECT_EQ(again.exitCode, 0) << again.err;
}

} // namespace
} // namespace qrp::testing
