// Configuration mistakes through the built binary: the agent gets an answer that names the
// setting and the path, and relative paths mean the folder the plugin was started in, for the
// bot's shell as well.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "fixtures/archive/archive_builder.h"
#include "support/e2e_result.h"
#include "support/e2e_sandbox.h"
#include "support/http_server.h"

namespace qrp::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using json = nlohmann::json;

// A configuration whose services cannot be built is answered with 500 and the reason, on
// whichever request path, with the request's identifier; the exit code stays 0.
TEST(ConfigMistakesE2E, ServicesThatCannotBeBuiltAreAnsweredWith500NamingTheSetting) {
  struct Case {
    const char* name;
    std::function<void(PluginSandbox&)> spoil;
    std::string want; // in the body, with <root> for the sandbox root
  };
  const Case cases[] = {
      {"EmptyObject", [](PluginSandbox& box) { box.Config() = json::object(); },
       "agentPath.configPath is not set: code: AgentServiceError"},
      {"MissingAgentConfig",
       [](PluginSandbox& box) { box.Config()["agentPath"]["configPath"] = "agent/none.json"; },
       "agentPath.configPath (<root>/agent/none.json): code: AgentServiceError, message: failed "
       "to read agent core private key, error: code: AgentCoreConfigError, message: failed to "
       "open file, error: open <root>/agent/none.json: "},
      {"MissingPasswordFile",
       [](PluginSandbox& box) { box.Config()["agentPath"]["keyPasswordFile"] = "/nowhere/pw"; },
       "agentPath.keyPasswordFile (/nowhere/pw): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginSandbox box;
    c.spoil(box);
    const HttpResponse res =
        box.Send(HttpRequest("POST", "/rpa/install", {{"X-Request-Id", "req-mistake"}}, "body"));
    EXPECT_EQ(box.LastRun().exitCode, 0);
    ASSERT_EQ(res.error, "") << box.LastRun().out << box.LastRun().err;
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.Header("X-Request-Id"), "req-mistake");
    std::string want = c.want;
    for (auto at = want.find("<root>"); at != std::string::npos; at = want.find("<root>")) {
      want.replace(at, 6, box.Root());
    }
    EXPECT_THAT(res.body, HasSubstr(want));
    EXPECT_EQ(res.Header("Tessarine-Plugin-Error-Code"), res.body);
    EXPECT_THAT(box.LastRun().err, HasSubstr("The services cannot be built"));
  }
}

// The agent's key path written relative to the folder the agent starts the plugin in: another
// start folder is named in the answer, made absolute.
TEST(ConfigMistakesE2E, ARelativeKeyPathFromAnotherStartFolderIsNamedAbsolute) {
  PluginSandbox box;
  const std::string agentConfig = box.Config()["agentPath"]["configPath"].get<std::string>();
  box.Config()["agentPath"]["configPath"] = fs::relative(agentConfig, box.Root()).string();
  box.WriteConfig();
  const std::string elsewhere = box.Path("elsewhere");
  fs::create_directories(elsewhere);
  const BotTask task{.executionID = "from-elsewhere", .script = "print('never run')\n"};
  const std::string request =
      HttpRequest("POST", "/rpa/execute",
                  {{"X-Request-Id", "req-elsewhere"},
                   {"Tessarine-Plugin-Task-Input", box.Agent().Encrypt(task.ToJson())}});
  const ChildRun run = RunChild({PluginBinary(), box.ConfigPath(), box.Path("rpa_plugin.log")},
                                {.input = request, .workDir = elsewhere});
  EXPECT_EQ(run.exitCode, 0);
  const HttpResponse res = ParseHttpResponse(run.out);
  ASSERT_EQ(res.error, "") << run.out << run.err;
  EXPECT_EQ(res.status, 500);
  const std::string expected =
      (fs::path(elsewhere) / fs::relative(agentConfig, box.Root())).lexically_normal().string();
  EXPECT_THAT(res.body, HasSubstr("agentPath.configPath (" + expected + "): "));
  EXPECT_THAT(res.body, HasSubstr("open " + expected + ": "));
}

// Every path written relative to the start folder, and the download folder not there yet: the
// install makes it, and a bot then runs in the installation (before, the bot's shell looked for
// micromamba relative to its run folder and failed with 127).
TEST(ConfigMistakesE2E, RelativePathsWorkForInstallAndBotsAndAMissingDownloadFolderIsMade) {
  PluginSandbox box;
  const std::string archive = box.Path("delivery/micromamba.tar.bz2");
  fs::create_directories(fs::path(archive).parent_path());
  ASSERT_EQ(WriteMicromambaArchive(archive, SourcePath("tests/fixtures/micromamba/micromamba"),
                                   "micromamba"),
            "");
  LocalHttpServer server;
  server.Serve("/dl/micromamba.tar.bz2", {.file = archive});
  json& cfg = box.Config();
  const auto relative = [&](const json& p) {
    return fs::relative(p.get<std::string>(), box.Root()).string();
  };
  cfg["agentPath"]["configPath"] = relative(cfg["agentPath"]["configPath"]);
  cfg["agentPath"]["keyPasswordFile"] = relative(cfg["agentPath"]["keyPasswordFile"]);
  cfg["conda"]["installationPath"] = "install";
  cfg["conda"]["downloadPath"] = "new-downloads/micromamba";
  cfg["conda"]["executor"]["workDirectory"] = "work";
  cfg["conda"]["downloadURL"] = server.Url("/dl/micromamba.tar.bz2");
  cfg["conda"]["installerHashSum"] = Sha256Hex(ReadFile(archive));
  ASSERT_FALSE(fs::exists(box.Path("new-downloads")));

  const HttpResponse installed =
      box.Send(HttpRequest("POST", "/rpa/install", {{"X-Request-Id", "req-install"}}, "x"));
  ASSERT_EQ(installed.status, 200) << installed.body << box.LastRun().err;
  EXPECT_TRUE(fs::is_directory(box.Path("new-downloads/micromamba")));
  EXPECT_EQ(fs::status(box.Path("new-downloads")).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);

  BotTask task{.executionID = "relative-paths"};
  task.script = BundleBot(R"py(import rpa_bot_kit
with rpa_bot_kit.Bot() as bot:
    bot.write_result("ran\n")
)py");
  const HttpResponse res = box.Execute(task, TaskPlacement::Header);
  ASSERT_EQ(res.status, 200) << res.body << box.LastRun().err;
  EXPECT_EQ(OutputFile(ExecutionResult(res), "result"), "ran\n");
}

} // namespace
} // namespace qrp::testing
