// The plugin through its built binary against the real micromamba (each version that
// scripts/build-micromamba.sh built, named in QRP_REAL_MICROMAMBA) and against the stand-in, on
// an offline channel made by tests/fixtures/channel/make_channel.py: install from an archive
// served on 127.0.0.1, the base environment from the configuration, a bot in the base
// environment, a bot with its own environment (made, run, removed), the environment cache,
// five requests at once, an upgrade from the oldest to the newest version, and removal by
// request and in the command-line mode.
//
// The channel is reached the way a site behind a firewall reaches its mirror: a micromamba
// configuration file, here named by MAMBARC in the plugin's environment (inherited by every
// micromamba the plugin starts), maps the channel name conda-forge to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/archive/archive_builder.h"
#include "real_micromamba/real_support.h"
#include "support/e2e_result.h"
#include "support/e2e_sandbox.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace qrp::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

// The real versions, then the stand-in.
std::vector<Micromamba> micromambas() {
  std::vector<Micromamba> out = RealMicromambas();
  out.push_back({"1.5.8", QRP_STANDIN_MICROMAMBA, true});
  return out;
}

// The bot reports where it ran and which channel modules it can import.
constexpr std::string_view kBot = R"py(import importlib, os, sys
import rpa_bot_kit
found = {}
for name in ("rpa_core", "rpa_helpers"):
    try:
        found[name] = importlib.import_module(name).VERSION
    except ImportError:
        found[name] = None
with rpa_bot_kit.Bot() as bot:
    print("bot ran in " + sys.prefix)
    bot.write_result_json({"prefix": sys.prefix, "env": os.environ.get("CONDA_DEFAULT_ENV"),
                           "executable": sys.executable, "path": os.environ.get("PATH"),
                           "modules": found, "input": bot.input("n")})
)py";

// A sandbox with one micromamba served for install; Prepare picks the version.
class MicromambaSandbox : public ::testing::Test {
protected:
  void Prepare(const Micromamba& m) {
    current_ = m;
    ::setenv("MAMBARC", Channel::Get().ConfigFile().c_str(), 1);
    python_ = Channel::Get().Python();
    const std::string baseDeps =
        "name: base\nchannels:\n  - conda-forge\ndependencies:\n  - python=" + python_ +
        "\n  - rpa-core=1.0.0\n";
    box_.Config()["conda"]["baseDependencies"] = TestAgent::Base64(baseDeps);
    serve(m, "/dl/micromamba-" + m.version + ".tar.bz2");
  }

  // Serves an archive that holds the executable below folders, as the release archives do, and
  // points the configuration (version, address, digest) at it.
  void serve(const Micromamba& m, const std::string& urlPath) {
    const std::string archive = box_.Path("delivery" + urlPath);
    fs::create_directories(fs::path(archive).parent_path());
    ASSERT_EQ(WriteMicromambaArchive(archive, m.executable, "micromamba"), "");
    server_.Serve(urlPath, {.file = archive});
    auto& conda = box_.Config()["conda"];
    conda["version"] = m.version;
    conda["downloadURL"] = server_.Url(urlPath);
    conda["installerHashSum"] = Sha256Hex(ReadFile(archive));
    if (m.standIn) {
      // The stand-in answers --version with this variable (the plugin passes it on).
      ::setenv("QRP_STANDIN_MICROMAMBA_VERSION", m.version.c_str(), 1);
    }
  }

  HttpResponse request(std::string_view path, std::string_view id) {
    return box_.Send(HttpRequest("POST", std::string(path), {{"X-Request-Id", std::string(id)}}));
  }

  void install() {
    const HttpResponse res = request("/rpa/install", "install");
    ASSERT_EQ(res.error, "") << "exit code " << box_.LastRun().exitCode << "\n"
                             << box_.LastRun().err;
    ASSERT_EQ(res.status, 200) << res.body << "\n" << box_.LastRun().err;
  }

  [[nodiscard]] std::string executeRequest(const std::string& id, const std::string& deps) {
    BotTask task{.executionID = id, .script = BundleBot(kBot), .dependencies = deps};
    task.inputs = {{"n", id}};
    return HttpRequest("POST", "/rpa/execute", {{"X-Request-Id", id}},
                       box_.Agent().Encrypt(task.ToJson()));
  }

  // The bot's report from an answer, which must be a success (an empty object otherwise).
  static json report(const HttpResponse& res, const std::string& log) {
    EXPECT_EQ(res.error, "") << log;
    EXPECT_EQ(res.status, 200) << res.body << "\n" << log;
    const json result = ExecutionResult(res);
    EXPECT_EQ(result.value("status", ""), "Success") << res.body << "\n" << log;
    return json::parse(OutputFile(result, "executionMessages").value_or("{}"), nullptr, false);
  }

  // Runs the bot with these dependencies and returns its report.
  json runBot(const std::string& id, const std::string& deps) {
    const HttpResponse res = box_.Send(executeRequest(id, deps));
    return report(res, box_.LastRun().err);
  }

  [[nodiscard]] std::string envPath(std::string_view name) const {
    return box_.Path("install/envs/" + std::string(name));
  }

  std::string versionOfInstalled() {
    std::string command(1, '\'');
    command.append(box_.Path("install/micromamba")).append("' --version 2>&1");
    return RunCommand(command);
  }

  [[nodiscard]] std::string botDeps(std::string_view extra) const {
    return "name: bot\nchannels:\n  - conda-forge\ndependencies:\n  - python=" + python_ +
           "\n  - " + std::string(extra) + "\n";
  }

  // The modules a real environment holds; the stand-in installs no packages.
  void expectModules(const json& bot, const json& expected) const {
    if (!current_.standIn) {
      EXPECT_EQ(bot["modules"], expected) << bot.dump();
    }
  }

  PluginSandbox box_;
  LocalHttpServer server_;
  Micromamba current_;
  std::string python_;
};

class RealMicromamba : public MicromambaSandbox, public ::testing::WithParamInterface<Micromamba> {
protected:
  void SetUp() override { Prepare(GetParam()); }
};

TEST_P(RealMicromamba, InstallRunsBotsInTheBaseAndInTheirOwnEnvironmentThenUninstalls) {
  ASSERT_NO_FATAL_FAILURE(install());
  EXPECT_EQ(versionOfInstalled(), GetParam().version);
  EXPECT_TRUE(fs::is_directory(envPath("base-rpa-env") + "/conda-meta"));

  // Everything the bot asks for is in the base environment.
  const json base = runBot("in-base", botDeps("rpa-core=1.0.0"));
  EXPECT_EQ(base.value("prefix", ""), envPath("base-rpa-env")) << base.dump();
  EXPECT_EQ(base.value("env", ""), "base-rpa-env");
  EXPECT_EQ(base.value("input", ""), "in-base");
  expectModules(base, {{"rpa_core", "1.0.0"}, {"rpa_helpers", nullptr}});

  // A package the base lacks: the bot's own environment, gone after the run.
  const json own = runBot("own-env", botDeps("rpa-helpers=0.3.0"));
  EXPECT_EQ(own.value("prefix", ""), envPath("bot-rpa-env")) << own.dump();
  expectModules(own, {{"rpa_core", "1.1.0"}, {"rpa_helpers", "0.3.0"}});
  EXPECT_FALSE(fs::exists(envPath("bot-rpa-env")));

  // A second install changes nothing; the base environment still runs bots.
  ASSERT_NO_FATAL_FAILURE(install());
  EXPECT_THAT(box_.LastRun().err, HasSubstr("base env is the same, no need to update"));
  EXPECT_EQ(runBot("again", botDeps("rpa-core=1.0.0")).value("prefix", ""),
            envPath("base-rpa-env"));

  const HttpResponse removed = request("/rpa/uninstall", "uninstall");
  EXPECT_EQ(removed.status, 200) << removed.body << "\n" << box_.LastRun().err;
  EXPECT_FALSE(fs::exists(box_.InstallPath()));
}

TEST_P(RealMicromamba, CachedEnvironmentIsMadeOnceAndReused) {
  box_.Config()["conda"]["executor"]["botEnvCacheSize"] = 2;
  ASSERT_NO_FATAL_FAILURE(install());
  const std::string deps = botDeps("rpa-helpers=0.3.0");
  const json first = runBot("cached-1", deps);
  EXPECT_THAT(box_.LastRun().err, HasSubstr("Creating new env"));
  const json second = runBot("cached-2", deps);
  EXPECT_THAT(box_.LastRun().err, Not(HasSubstr("Creating new env")));
  EXPECT_THAT(first.value("prefix", ""), StartsWith(envPath("bot-")));
  EXPECT_EQ(second.value("prefix", ""), first.value("prefix", ""));
  EXPECT_TRUE(fs::exists(first.value("prefix", "")));
  expectModules(second, {{"rpa_core", "1.1.0"}, {"rpa_helpers", "0.3.0"}});
}

TEST_P(RealMicromamba, FiveRequestsAtOnceAllGetTheirOwnResults) {
  ASSERT_NO_FATAL_FAILURE(install());
  box_.WriteConfig();
  struct Run {
    std::string id;
    std::string deps;
    std::string expectedPrefix;
    ChildRun child;
  };
  std::vector<Run> runs;
  runs.reserve(5);
  for (int i = 0; i < 5; ++i) {
    const bool own = i % 2 == 1;
    runs.push_back({"at-once-" + std::to_string(i),
                    botDeps(own ? "rpa-helpers=0.3.0" : "rpa-core=1.0.0"),
                    envPath(own ? "bot-rpa-env" : "base-rpa-env"),
                    {}});
  }
  std::latch start(static_cast<std::ptrdiff_t>(runs.size()));
  std::vector<std::thread> threads;
  threads.reserve(runs.size());
  for (Run& r : runs) {
    threads.emplace_back([&, req = executeRequest(r.id, r.deps)] {
      start.arrive_and_wait();
      r.child = RunChild({PluginBinary(), box_.ConfigPath(), box_.Path(r.id + ".log")},
                         {.input = req, .timeout = std::chrono::seconds(600)});
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (const Run& r : runs) {
    SCOPED_TRACE(r.id);
    ASSERT_FALSE(r.child.timedOut) << r.child.err;
    const json bot = report(ParseHttpResponse(r.child.out), r.child.err);
    EXPECT_EQ(bot.value("input", ""), r.id);
    EXPECT_EQ(bot.value("prefix", ""), r.expectedPrefix);
  }
}

TEST_P(RealMicromamba, UninstallModeRemovesTheInstallation) {
  ASSERT_NO_FATAL_FAILURE(install());
  box_.WriteConfig();
  // The mode reads rpa_agent_plugin_cfg.json next to the executable: a copy of the plugin
  // beside the sandbox's configuration.
  const std::string plugin = box_.Path("rpa_plugin_copy");
  fs::copy_file(PluginBinary(), plugin);
  const ChildRun mode = RunChild({plugin, "-", "-", "uninstallconda"}, {.workDir = box_.Root()});
  EXPECT_EQ(mode.exitCode, 0) << mode.out << mode.err;
  EXPECT_THAT(mode.err, HasSubstr("Conda uninstalled successfully"));
  EXPECT_FALSE(fs::exists(box_.InstallPath()));
}

INSTANTIATE_TEST_SUITE_P(Versions, RealMicromamba, ::testing::ValuesIn(micromambas()), ParamName);

// An upgrade from the oldest real version to the newest: the installation is replaced, the base
// environment is made anew by the new micromamba and runs bots.
class RealMicromambaUpgrade : public MicromambaSandbox {};

TEST_F(RealMicromambaUpgrade, OldestToNewestKeepsTheBaseEnvironmentWorking) {
  std::vector<Micromamba> real;
  for (const Micromamba& m : micromambas()) {
    if (!m.standIn) {
      real.push_back(m);
    }
  }
  if (real.size() < 2) {
    GTEST_SKIP() << "needs two real versions in QRP_REAL_MICROMAMBA";
  }
  Prepare(real.front());
  ASSERT_NO_FATAL_FAILURE(install());
  EXPECT_EQ(runBot("before", botDeps("rpa-core=1.0.0")).value("prefix", ""),
            envPath("base-rpa-env"));

  serve(real.back(), "/dl/micromamba-" + real.back().version + ".tar.bz2");
  ASSERT_NO_FATAL_FAILURE(install());
  EXPECT_EQ(versionOfInstalled(), real.back().version);
  const json after = runBot("after", botDeps("rpa-core=1.0.0"));
  EXPECT_EQ(after.value("prefix", ""), envPath("base-rpa-env")) << after.dump();
  expectModules(after, {{"rpa_core", "1.0.0"}, {"rpa_helpers", nullptr}});
}

} // namespace
} // namespace qrp::testing
