// Through the built binary, states the plugin must never leave and reports it must never get
// wrong: a plugin killed in the middle of installing, uninstalling or building the base
// environment, after which the next request repairs the machine; an install whose archive holds
// no executable; a task whose inputs are longer than the shell's command line may be.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures/archive/archive_builder.h"
#include "support/e2e_sandbox.h"
#include "support/http_server.h"

namespace qrp::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using json = nlohmann::json;

constexpr int kKilled = 128 + 9; // ended by SIGKILL

// A machine whose installs download the stand-in micromamba from a local server, with the
// sandbox's base environment configured.
class HealE2EInstall : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string archive = box_.Path("delivery/micromamba.tar.bz2");
    fs::create_directories(fs::path(archive).parent_path());
    ASSERT_EQ(WriteMicromambaArchive(archive, SourcePath("tests/fixtures/micromamba/micromamba"),
                                     "micromamba"),
              "");
    server_.Serve("/dl/micromamba.tar.bz2", {.file = archive});
    auto& conda = box_.Config()["conda"];
    conda["downloadURL"] = server_.Url("/dl/micromamba.tar.bz2");
    conda["installerHashSum"] = Sha256Hex(ReadFile(archive));
    conda["baseDependencies"] = TestAgent::Base64(kSandboxBaseDeps);
  }

  std::string request(std::string_view path) {
    return HttpRequest("POST", std::string(path), {{"X-Request-Id", "heal"}});
  }

  // The plugin killed where QRP_TEST_KILL_AT says (or by the stand-in). The kill points are in
  // test builds only (QRP_TEST_HOOKS).
  void runKilled(std::string_view path, const std::string& killAt) {
#if !QRP_TEST_HOOKS
    if (!killAt.empty()) {
      GTEST_SKIP() << "this build carries no kill points (configure with QRP_TEST_HOOKS=ON)";
    }
#endif
    box_.WriteConfig();
    std::vector<std::pair<std::string, std::string>> env;
    if (!killAt.empty()) {
      env.emplace_back("QRP_TEST_KILL_AT", killAt);
    }
    const ChildRun run = RunChild({PluginBinary(), box_.ConfigPath(), box_.Path("killed.log")},
                                  {.input = request(path), .workDir = box_.Root(), .env = env});
    ASSERT_FALSE(run.timedOut) << run.err;
    ASSERT_EQ(run.exitCode, kKilled) << run.out << run.err;
    EXPECT_EQ(run.out, "") << "killed before it could answer";
  }

  // The next install answers 200, and then a bot runs in the base environment.
  void expectInstallHealsAndABotRuns() {
    const HttpResponse res = box_.Send(request("/rpa/install"));
    ASSERT_EQ(res.error, "") << box_.LastRun().out << box_.LastRun().err;
    ASSERT_EQ(res.status, 200) << res.body << "\n" << box_.LastRun().err;
    const ChildRun version = RunChild({box_.Path("install/micromamba"), "--version"}, {});
    EXPECT_EQ(version.exitCode, 0) << version.err << version.startError;
    EXPECT_TRUE(fs::exists(box_.Path("install/envs/base-rpa-env/qrp-base-env.complete")));
    EXPECT_FALSE(fs::exists(box_.Path("install.removing")));

    BotTask task{.executionID = "after-heal"};
    task.script = BundleBot("import sys, rpa_bot_kit\n"
                            "with rpa_bot_kit.Bot() as bot:\n"
                            "    print('healed on ' + sys.prefix)\n"
                            "    bot.write_result('done')\n");
    const HttpResponse ran = box_.Execute(task, TaskPlacement::Header);
    ASSERT_EQ(ran.error, "") << box_.LastRun().err;
    EXPECT_EQ(ran.status, 200) << ran.body << "\n" << box_.LastRun().err;
    EXPECT_THAT(ran.body, HasSubstr("\"status\":\"Success\""));
    EXPECT_THAT(ran.body, HasSubstr("healed on " + box_.Path("install/envs/base-rpa-env")));
  }

  PluginSandbox box_;
  LocalHttpServer server_;
};

// Killed while the executable is being written: no truncated micromamba may stay behind to
// fail every later request with "failed to get micromamba version".
TEST_F(HealE2EInstall, InstallKilledWhileExtractingIsRepairedByTheNextInstall) {
  runKilled("/rpa/install", "extract");
  if (IsSkipped()) {
    return;
  }
  EXPECT_FALSE(fs::exists(box_.Path("install/micromamba")));
  expectInstallHealsAndABotRuns();
}

// Killed after the installation was moved aside, before it was deleted: nothing half-removed
// remains where the installation was, and the next install starts clean.
TEST_F(HealE2EInstall, UninstallKilledHalfWayIsRepairedByTheNextInstall) {
  expectInstallHealsAndABotRuns();
  runKilled("/rpa/uninstall", "uninstall");
  if (IsSkipped()) {
    return;
  }
  EXPECT_FALSE(fs::exists(box_.Path("install")));
  EXPECT_TRUE(fs::exists(box_.Path("install.removing")));
  expectInstallHealsAndABotRuns();
}

// Killed (by the stand-in) while micromamba builds the base environment: its folder exists and
// the base deps file already matches, but the build never finished; the next install rebuilds
// it instead of calling it "the same".
TEST_F(HealE2EInstall, BaseEnvBuildKilledHalfWayIsRebuiltByTheNextInstall) {
  fs::create_directories(box_.InstallPath());
  std::ofstream(box_.Path("install/standin-kill-plugin-during-create")).flush();
  runKilled("/rpa/install", "");
  EXPECT_TRUE(fs::is_directory(box_.Path("install/envs/base-rpa-env")));
  EXPECT_FALSE(fs::exists(box_.Path("install/envs/base-rpa-env/qrp-base-env.complete")));
  // Until then a run takes the unfinished base environment for a missing one.
  BotTask task{.executionID = "before-heal"};
  task.script = BundleBot("print('ran in the unfinished base env')\n");
  const HttpResponse refused = box_.Execute(task, TaskPlacement::Header);
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_THAT(refused.body, HasSubstr("failed to verify or create bot env"));
  EXPECT_THAT(box_.LastRun().err, HasSubstr("is incomplete"));
  EXPECT_THAT(refused.body, ::testing::Not(HasSubstr("ran in the unfinished")));
  expectInstallHealsAndABotRuns();
  EXPECT_THAT(box_.LastRun().err, ::testing::Not(HasSubstr("base env is the same")));
}

// The stand-in reports the version written beside it: the installed micromamba becomes an
// older "1.5.6", which the next install upgrades to the configured 1.5.8.
void makeInstalledVersionOlder(PluginSandbox& box) {
  std::ofstream(box.Path("install/micromamba.version")) << "1.5.6\n";
}

std::string installedVersion(PluginSandbox& box) {
  const ChildRun version = RunChild({box.Path("install/micromamba"), "--version"}, {});
  std::string v = version.out;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) {
    v.pop_back();
  }
  return v;
}

// An upgrade whose archive cannot be had or does not match leaves the installed version and its
// base env running bots; the error names both digests. Mended, the next install upgrades.
TEST_F(HealE2EInstall, FailedUpgradeLeavesTheOldVersionRunningBots) {
  expectInstallHealsAndABotRuns();
  makeInstalledVersionOlder(box_);
  auto& conda = box_.Config()["conda"];
  const std::string goodHash = conda["installerHashSum"];
  const std::string goodUrl = conda["downloadURL"];
  std::string wrongHash = goodHash;
  wrongHash[10] = wrongHash[10] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::string url, hash;
    std::vector<std::string> inBody;
  };
  const std::vector<Case> cases = {
      {"one wrong digit in installerHashSum",
       goodUrl,
       wrongHash,
       {"failed to validate conda hash",
        "digest is " + goodHash + ", installerHashSum expects " + wrongHash}},
      {"server unreachable",
       "http://127.0.0.1:1/micromamba.tar.bz2",
       goodHash,
       {"failed to download micrommaba installer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conda["downloadURL"] = c.url;
    conda["installerHashSum"] = c.hash;
    const HttpResponse res = box_.Send(request("/rpa/install"));
    ASSERT_EQ(res.error, "") << box_.LastRun().err;
    EXPECT_EQ(res.status, 500) << res.body;
    for (const std::string& text : c.inBody) {
      EXPECT_THAT(res.body, HasSubstr(text));
    }
    EXPECT_THAT(box_.LastRun().err, HasSubstr("micromamba (version: \"1.5.6\") stays installed"));
    EXPECT_EQ(installedVersion(box_), "1.5.6");
    EXPECT_FALSE(fs::exists(box_.Path("install.upgrade")));
    BotTask task{.executionID = c.hash == goodHash ? "after-failed-download" : "after-bad-digest"};
    task.script = BundleBot("import sys, rpa_bot_kit\n"
                            "with rpa_bot_kit.Bot() as bot:\n"
                            "    print('still on ' + sys.prefix)\n"
                            "    bot.write_result('done')\n");
    const HttpResponse ran = box_.Execute(task, TaskPlacement::Header);
    EXPECT_EQ(ran.status, 200) << ran.body << "\n" << box_.LastRun().err;
    EXPECT_THAT(ran.body, HasSubstr("still on " + box_.Path("install/envs/base-rpa-env")));
  }
  conda["downloadURL"] = goodUrl;
  conda["installerHashSum"] = goodHash;
  expectInstallHealsAndABotRuns();
  EXPECT_EQ(installedVersion(box_), "1.5.8");
}

// An upgrade killed at each of its steps: once the new version is staged (the old one is
// untouched and still runs bots), between the two renames (nothing is in place), and once the
// new version has its base env but the old one is not yet deleted. The next install repairs
// each and ends on the configured version.
TEST_F(HealE2EInstall, UpgradeKilledAtAnyStepIsRepairedByTheNextInstall) {
  for (const char* point : {"upgrade-staged", "upgrade-swap", "upgrade-commit"}) {
    SCOPED_TRACE(point);
    expectInstallHealsAndABotRuns();
    makeInstalledVersionOlder(box_);
    runKilled("/rpa/install", point);
    if (IsSkipped()) {
      return;
    }
    const std::string_view at = point;
    if (at == "upgrade-staged") {
      EXPECT_EQ(installedVersion(box_), "1.5.6");
      EXPECT_TRUE(fs::exists(box_.Path("install.upgrade")));
    } else if (at == "upgrade-swap") {
      EXPECT_FALSE(fs::exists(box_.InstallPath()));
      EXPECT_TRUE(
          fs::exists(box_.Path("install.previous/envs/base-rpa-env/qrp-base-env.complete")));
    } else {
      EXPECT_EQ(installedVersion(box_), "1.5.8");
      EXPECT_TRUE(fs::exists(box_.Path("install.previous")));
    }
    expectInstallHealsAndABotRuns();
    EXPECT_EQ(installedVersion(box_), "1.5.8");
    EXPECT_FALSE(fs::exists(box_.Path("install.upgrade")));
    EXPECT_FALSE(fs::exists(box_.Path("install.previous")));
  }
}

// An executable that does not run (here: cut in half) is removed and installed afresh by an
// install, and removed anyway by an uninstall, by request and from the command line.
TEST_F(HealE2EInstall, BrokenExecutableIsReplacedByInstallAndRemovedByUninstall) {
  const auto plantBroken = [&] {
    fs::create_directories(box_.InstallPath());
    const std::string standin = ReadFile(SourcePath("tests/fixtures/micromamba/micromamba"));
    std::ofstream(box_.Path("install/micromamba")) << standin.substr(0, standin.size() / 2);
    fs::permissions(box_.Path("install/micromamba"), fs::perms::owner_all);
  };
  plantBroken();
  expectInstallHealsAndABotRuns();

  plantBroken();
  const HttpResponse res = box_.Send(request("/rpa/uninstall"));
  ASSERT_EQ(res.error, "") << box_.LastRun().err;
  EXPECT_EQ(res.status, 200) << res.body << box_.LastRun().err;
  EXPECT_FALSE(fs::exists(box_.InstallPath()));
  EXPECT_THAT(box_.LastRun().err, HasSubstr("removing the installation anyway"));

  plantBroken();
  const fs::path programDir = box_.Path("Orlentvaxis/plugins/rpa");
  fs::create_directories(programDir);
  fs::copy_file(PluginBinary(), programDir / "quorvane-rpa-plugin");
  box_.WriteConfig();
  fs::copy_file(box_.ConfigPath(), programDir / "rpa_agent_plugin_cfg.json");
  const ChildRun run =
      RunChild({(programDir / "quorvane-rpa-plugin").string(), "x", "y", "uninstallconda"}, {});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_FALSE(fs::exists(box_.InstallPath()));
}

// An archive with the right digest but no micromamba in it installs nothing: that is an error.
TEST_F(HealE2EInstall, ArchiveWithoutTheExecutableFailsTheInstall) {
  const std::string archive = box_.Path("delivery/empty.tar.bz2");
  ASSERT_EQ(WriteTarBz2(archive, {{"README", "no executable here"}}), "");
  server_.Serve("/dl/empty.tar.bz2", {.file = archive});
  box_.Config()["conda"]["downloadURL"] = server_.Url("/dl/empty.tar.bz2");
  box_.Config()["conda"]["installerHashSum"] = Sha256Hex(ReadFile(archive));
  const HttpResponse res = box_.Send(request("/rpa/install"));
  ASSERT_EQ(res.error, "") << box_.LastRun().err;
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(res.body, HasSubstr("failed to install micromamba"));
  EXPECT_THAT(box_.LastRun().err, HasSubstr("holds no micromamba"));
  EXPECT_THAT(box_.LastRun().err, ::testing::Not(HasSubstr("Successfully installed")));
  EXPECT_FALSE(fs::exists(box_.Path("install/micromamba")));
}

// 200 KB of inputs: past the 128 KiB one argument of sh -c may hold. The run is refused before
// anything starts, with the line's length and the limit, not with the kernel's E2BIG.
TEST(HealE2E, InputsLongerThanTheCommandLineFailWithTheSizeAndTheLimit) {
  PluginSandbox box;
  box.InstallStandIn();
  BotTask task{.executionID = "big-inputs"};
  task.script = "print('never runs')\n";
  task.inputs = {{"blob", std::string(200'000, 'x')}};
  const HttpResponse res = box.Execute(task, TaskPlacement::Body);
  ASSERT_EQ(res.error, "") << box.LastRun().out << box.LastRun().err;
  EXPECT_EQ(res.status, 500);
  const json result = json::parse(res.body, nullptr, false);
  ASSERT_TRUE(result.is_object()) << res.body;
  EXPECT_EQ(result.value("status", ""), "Failed");
  const std::string error = result.value("executionError", "");
  EXPECT_THAT(error, HasSubstr("failed to start command execution"));
  EXPECT_THAT(error, ::testing::ContainsRegex(
                         "the command line is [0-9]+ bytes long, over the limit of [0-9]+ bytes "
                         "for the argument of sh -c"));
  EXPECT_THAT(error, ::testing::Not(HasSubstr("Argument list too long")));
  EXPECT_FALSE(fs::exists(box.Path("work/big-inputs")));
}

} // namespace
} // namespace qrp::testing
