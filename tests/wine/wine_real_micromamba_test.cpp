// The Windows program under Wine against the real micromamba.exe of each version that
// scripts/build-micromamba-exe.sh built, named in QRP_WIN_REAL_MICROMAMBA ("VERSION=PATH,...").
// The rows of tests/real_micromamba, as Windows runs them: install from an archive served on
// 127.0.0.1 in the release archive's layout (Library/bin/micromamba.exe, SHA-256 checked), the
// base environment from conda.baseDependencies, a bot in the base environment, a bot in its own
// environment (made, run, removed), the environment cache (made once, reused), five requests at
// once, the root under C:\Program Files (a blank in every path), uninstall by request and in the
// command-line mode, and an upgrade from 1.5.12 to 2.8.1.
//
// The channel is offline: tests/wine/make_win_channel.py writes win-64 and noarch packages whose
// python.exe is the Windows stand-in (tests/fixtures/win), which answers what micromamba asks of
// an environment's python and runs the table's bot. A MAMBARC file in the plugin's environment
// maps conda-forge to it, as a site maps it to its mirror.
//
// One installation per version serves the rows that leave it in place; the versions run side by
// side, each in a thread of its own. Where only Wine goes wrong the harness adapts (wine_support.h:
// W1, W2, W4), never the product.
//
// Environment: QRP_WIN_PLUGIN (the .exe), QRP_WIN_STANDIN_DIR (the stand-ins' folder: python.exe
// and wine-shims\doskey.exe), QRP_WIN_REAL_MICROMAMBA, WINEPREFIX (a prefix whose wineserver is
// running).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/archive/archive_builder.h"
#include "support/e2e_http.h"
#include "support/e2e_process.h"
#include "support/e2e_result.h"
#include "support/e2e_sandbox.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/test_agent.h"
#include "wine/wine_support.h"

namespace qrp::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;
using namespace wine;

struct Micromamba {
  std::string version;
  std::string executable;
};

// "VERSION=PATH,VERSION=PATH" from QRP_WIN_REAL_MICROMAMBA, oldest first as given.
std::vector<Micromamba> realMicromambas() {
  std::vector<Micromamba> out;
  std::string_view rest = std::getenv("QRP_WIN_REAL_MICROMAMBA") != nullptr
                              ? std::getenv("QRP_WIN_REAL_MICROMAMBA")
                              : "";
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      out.push_back({std::string(item.substr(0, eq)), std::string(item.substr(eq + 1))});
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

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The offline channel and the MAMBARC file that names it, made once per program.
class Channel {
public:
  static Channel& Get() {
    static Channel channel;
    return channel;
  }
  [[nodiscard]] const std::string& ConfigFile() const { return config_; }

private:
  Channel() {
    const std::string channels = dir_.Path("channels");
    const std::string python = EnvOr("QRP_WIN_STANDIN_DIR", "") + "/python.exe";
    const std::string command = "/usr/bin/python3 '" +
                                SourcePath("tests/wine/make_win_channel.py") + "' --python-exe '" +
                                python + "' '" + channels + "/conda-forge' 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n = 0;
    while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
    }
    const int status = p != nullptr ? ::pclose(p) : -1;
    EXPECT_EQ(status, 0) << command << "\n" << out;
    config_ = dir_.Path("mambarc.yml");
    std::ofstream(config_) << "channels:\n  - conda-forge\nchannel_alias: file:///Z:" << channels
                           << "\n";
  }
  TempDir dir_;
  std::string config_;
};

constexpr std::string_view kBaseDeps = "name: base\nchannels:\n  - conda-forge\ndependencies:\n"
                                       "  - python=3.11\n  - rpa-core=1.0.0\n";

std::string botDeps(std::string_view extra) {
  return "name: bot\nchannels:\n  - conda-forge\ndependencies:\n  - python=3.11\n  - " +
         std::string(extra) + "\n";
}

// The bot, in the stand-in python.exe's instructions: it reports where and how it ran.
constexpr std::string_view kBot = "# instructions for the stand-in python.exe\n"
                                  "prefix\n"
                                  "report result.json\n"
                                  "manifest result.json\n";

// One plugin installation under Wine: agent, configuration, the archive server and the folders.
// The installation path is a C:\Program Files path of the Wine prefix (a blank in it, as on a
// real machine) or, for the cheap rows, a folder of the sandbox.
class WineBox {
public:
  WineBox(const std::string& name, const Micromamba& m, bool underProgramFiles,
          std::string_view baseDeps = kBaseDeps)
      : name_(name) {
    plugin_ = EnvOr("QRP_WIN_PLUGIN", "");
    standins_ = EnvOr("QRP_WIN_STANDIN_DIR", "");
    root_ = dir_.Path("sand box");
    for (const char* sub : {"agent", "downloads", "work", "delivery"}) {
      fs::create_directories(fs::path(root_) / sub);
    }
    if (underProgramFiles) {
      // Made by root with mode 0755 like every folder above it, as the plugin requires.
      programFiles_ = UnixPath("C:\\Program Files\\Quorvane Wine Test") + "/" +
                      fs::path(dir_.Path()).filename().string() + "-" + name;
      fs::create_directories(programFiles_);
      installWin_ = "C:\\Program Files\\Quorvane Wine Test\\" +
                    fs::path(programFiles_).filename().string() + "\\micromamba";
    } else {
      installWin_ = WinPath(path("install"));
    }
    agent_ = std::make_unique<TestAgent>(TestAgentOptions{.dir = path("agent")});
    config_ = PluginConfig({.agentConfig = WinPath(agent_->ConfigPath()),
                            .keyPasswordFile = WinPath(agent_->PasswordFilePath()),
                            .downloads = WinPath(path("downloads")),
                            .install = installWin_,
                            .work = WinPath(path("work"))},
                           baseDeps);
    Serve(m);
    adapter_ = std::make_unique<WineActivateLineAdapter>(InstallUnix() + "/condabin");
  }
  ~WineBox() {
    adapter_.reset();
    if (!programFiles_.empty()) {
      std::error_code ec;
      fs::remove_all(programFiles_, ec);
    }
  }
  WineBox(const WineBox&) = delete;
  WineBox& operator=(const WineBox&) = delete;

  // Serves micromamba.exe in the release archive's layout and points the configuration's
  // version, address and digest at it.
  void Serve(const Micromamba& m) {
    const std::string archive = path("delivery/micromamba-" + m.version + ".tar.bz2");
    ASSERT_EQ(WriteMicromambaArchive(archive, m.executable, "micromamba.exe"), "");
    const std::string url = "/dl/micromamba-" + m.version + ".tar.bz2";
    server_.Serve(url, {.file = archive});
    config_["conda"]["version"] = m.version;
    config_["conda"]["downloadURL"] = server_.Url(url);
    config_["conda"]["installerHashSum"] = Sha256Hex(ReadFile(archive));
    served_ = url;
  }

  [[nodiscard]] std::string path(std::string_view rel) const {
    return root_ + "/" + std::string(rel);
  }
  [[nodiscard]] const std::string& InstallWin() const { return installWin_; }
  [[nodiscard]] std::string InstallUnix() const { return UnixPath(installWin_); }
  [[nodiscard]] std::string EnvWin(std::string_view env) const {
    return installWin_ + "\\envs\\" + std::string(env);
  }
  [[nodiscard]] std::string EnvUnix(std::string_view env) const {
    return InstallUnix() + "/envs/" + std::string(env);
  }
  json& Config() { return config_; }
  TestAgent& Agent() { return *agent_; }
  LocalHttpServer& Server() { return server_; }
  [[nodiscard]] const std::string& Served() const { return served_; }
  WineActivateLineAdapter& Adapter() { return *adapter_; }
  [[nodiscard]] const ChildRun& LastRun() const { return last_; }
  [[nodiscard]] const std::string& Plugin() const { return plugin_; }

  void WriteConfig(const std::string& file) const {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << config_.dump(2);
  }
  [[nodiscard]] std::string ConfigPath() const { return path("rpa_agent_plugin_cfg.json"); }

  // The environment of every plugin run: the channel, and the W4 shim's folder on Windows's PATH.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> RunEnv() const {
    std::vector<std::pair<std::string, std::string>> env = {
        {"MAMBARC", WinPath(Channel::Get().ConfigFile())}};
    if (const std::string shims = WineDoskeyShimDir(standins_); !shims.empty()) {
      env.emplace_back("WINEPATH", WinPath(shims));
    }
    return env;
  }

  ChildRun RunPlugin(std::vector<std::string> args, std::string_view input,
                     const std::string& exe = {}) {
    std::vector<std::string> argv = {WineProgram(), exe.empty() ? plugin_ : exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(argv, {.input = std::string(input),
                           .workDir = root_,
                           .env = RunEnv(),
                           .timeout = std::chrono::seconds(600)});
  }

  // One request through the plugin, as the agent sends it.
  HttpResponse Send(std::string_view request, const std::string& log = "rpa_plugin.log") {
    WriteConfig(ConfigPath());
    last_ = RunPlugin({WinPath(ConfigPath()), WinPath(path(log))}, request);
    EXPECT_FALSE(last_.timedOut) << "the plugin did not end; standard error:\n" << last_.err;
    EXPECT_EQ(last_.exitCode, 0) << last_.err;
    HttpResponse res = ParseHttpResponse(last_.out);
    EXPECT_EQ(res.error, "") << last_.out << "\n" << last_.err;
    return res;
  }

  HttpResponse Post(std::string_view urlPath, std::string_view id) {
    return Send(HttpRequest("POST", std::string(urlPath), {{"X-Request-Id", std::string(id)}}));
  }

  [[nodiscard]] std::string ExecuteRequest(const std::string& id, const std::string& deps) {
    BotTask task{.executionID = id, .script = std::string(kBot), .dependencies = deps};
    task.inputs = {{"n", id}};
    return HttpRequest("POST", "/rpa/execute", {{"X-Request-Id", id}},
                       agent_->Encrypt(task.ToJson()));
  }

  // An install request, which must succeed (false and a failure otherwise).
  [[nodiscard]] bool Install() {
    const HttpResponse res = Post("/rpa/install", "install");
    EXPECT_EQ(res.status, 200) << res.body << "\n" << last_.err;
    const bool ok = res.status == 200 && installRecord(res).value("resultCode", -1) == 0;
    EXPECT_TRUE(ok) << res.body;
    return ok;
  }

  // `micromamba.exe --version` of the installation, run under Wine.
  std::string InstalledVersion() {
    const ChildRun run = RunChild({WineProgram(), InstallUnix() + "/micromamba.exe", "--version"},
                                  {.timeout = std::chrono::seconds(120)});
    std::string v = run.out;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) {
      v.pop_back();
    }
    return v;
  }

private:
  std::string name_;
  TempDir dir_;
  std::string plugin_, standins_, root_, installWin_, programFiles_, served_;
  std::unique_ptr<TestAgent> agent_;
  LocalHttpServer server_;
  json config_;
  ChildRun last_;
  std::unique_ptr<WineActivateLineAdapter> adapter_;
};

// W2: under Wine a run line goes on after a failed activation and its status then says nothing,
// so a bot row is judged by the bot's own report: it ran the environment's python.exe, inside the
// activated environment (CONDA_PREFIX, CONDA_DEFAULT_ENV, CONDA_SHLVL=1, the environment first on
// PATH), with the input it was sent, and cmd never met a command it could not find. Returns the
// report; a failed run or report fails the test and reads as an empty object.
json judgedByTheBotsReport(const HttpResponse& res, const std::string& log,
                           const std::string& envWin, std::string_view envName,
                           const std::string& input) {
  EXPECT_EQ(res.error, "") << log;
  EXPECT_EQ(res.status, 200) << res.body << "\n" << log;
  const json result = ExecutionResult(res);
  EXPECT_EQ(result.value("status", ""), "Success") << res.body << "\n" << log;
  const json bot =
      json::parse(OutputFile(result, "executionMessages").value_or("{}"), nullptr, false);
  EXPECT_TRUE(bot.is_object() && bot.contains("prefix")) << res.body << "\n" << log;
  if (!bot.is_object() || !bot.contains("prefix")) {
    return json::object();
  }
  EXPECT_EQ(lower(bot.value("prefix", "")), lower(envWin)) << bot.dump(2);
  EXPECT_EQ(lower(bot.value("CONDA_PREFIX", "")), lower(envWin)) << bot.dump(2);
  EXPECT_EQ(bot.value("CONDA_DEFAULT_ENV", ""), envName) << bot.dump(2);
  EXPECT_EQ(bot.value("CONDA_SHLVL", ""), "1") << bot.dump(2);
  EXPECT_THAT(lower(bot.value("PATH", "")), StartsWith(lower(envWin) + ";")) << bot.dump(2);
  const json inputs = bot.value("inputs", json::object());
  EXPECT_EQ(inputs.is_object() ? inputs.value("n", "") : "", input) << bot.dump(2);
  const json details = result.value("executionDetails", json::object());
  EXPECT_THAT(details.value("scannerErrLogs", ""), Not(HasSubstr(kWineUnknownCommand)))
      << "a step of the run line failed and Wine's cmd went on (W2)";
  EXPECT_THAT(details.value("scannerOutLogs", ""), HasSubstr(bot.value("prefix", "?")));
  return bot;
}

// The installations shared by the rows of one version, made on first use, kept until the end.
class Shared {
public:
  static Shared& Get() {
    static Shared shared;
    return shared;
  }
  // The version's box with micromamba installed (an install request the first time, and again
  // after a row removed it).
  WineBox* Installed(const Micromamba& m) {
    Slot& slot = slot_(m.version);
    std::lock_guard<std::mutex> lock(slot.mu);
    if (!slot.box) {
      slot.box = std::make_unique<WineBox>("shared-" + m.version, m, true);
    }
    if (!slot.installed) {
      if (!slot.box->Install()) {
        return nullptr;
      }
      slot.installed = true;
      slot.installLog = slot.box->LastRun().err;
      slot.installHits = slot.box->Server().Hits(slot.box->Served());
    }
    return slot.box.get();
  }
  void Uninstalled(const Micromamba& m) { slot_(m.version).installed = false; }
  [[nodiscard]] std::string InstallLog(const Micromamba& m) { return slot_(m.version).installLog; }
  [[nodiscard]] int InstallHits(const Micromamba& m) { return slot_(m.version).installHits; }
  void Clear() { slots_.clear(); }

private:
  struct Slot {
    std::mutex mu;
    std::unique_ptr<WineBox> box;
    bool installed = false;
    std::string installLog;
    int installHits = 0;
  };
  Slot& slot_(const std::string& version) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& s = slots_[version];
    if (!s) {
      s = std::make_unique<Slot>();
    }
    return *s;
  }
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Slot>> slots_;
};

class SharedCleanup : public ::testing::Environment {
public:
  void TearDown() override { Shared::Get().Clear(); }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new SharedCleanup);

class WineRealMicromamba : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(EnvOr("QRP_WIN_PLUGIN", ""))) << "QRP_WIN_PLUGIN";
    ASSERT_TRUE(fs::is_regular_file(EnvOr("QRP_WIN_STANDIN_DIR", "") + "/python.exe"))
        << "QRP_WIN_STANDIN_DIR";
    versions_ = realMicromambas();
    if (versions_.empty()) {
      GTEST_SKIP() << "no micromamba.exe named in QRP_WIN_REAL_MICROMAMBA";
    }
    Channel::Get();
  }

  // Runs the row for every version at once, each in a thread of its own.
  void eachVersion(const std::function<void(const Micromamba&)>& row) {
    std::vector<std::thread> threads;
    threads.reserve(versions_.size());
    for (const Micromamba& m : versions_) {
      threads.emplace_back([&row, &m] {
        SCOPED_TRACE("micromamba.exe " + m.version);
        row(m);
      });
    }
    for (auto& t : threads) {
      t.join();
    }
  }

  std::vector<Micromamba> versions_;
};

TEST_F(WineRealMicromamba, InstallsFromTheReleaseArchiveServedLocallyWithItsDigestChecked) {
  eachVersion([](const Micromamba& m) {
    WineBox* box = Shared::Get().Installed(m);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(Shared::Get().InstallHits(m), 1);
    EXPECT_EQ(box->InstalledVersion(), m.version);
    EXPECT_TRUE(fs::is_regular_file(box->InstallUnix() + "/micromamba.exe"));
    // The archive is deleted once extracted; only micromamba.exe was taken from it.
    EXPECT_FALSE(fs::exists(box->path("downloads/micromamba.tar.bz2")));
    EXPECT_FALSE(fs::exists(box->InstallUnix() + "/Library"));
    EXPECT_FALSE(fs::exists(box->InstallUnix() + "/info"));
    for (const char* f : {"condabin/mamba_hook.bat", "condabin/micromamba.bat"}) {
      EXPECT_TRUE(fs::is_regular_file(box->InstallUnix() + "/" + f)) << f;
    }
  });
}

TEST_F(WineRealMicromamba, ADigestThatDoesNotMatchInstallsNothing) {
  eachVersion([](const Micromamba& m) {
    WineBox box("bad-digest-" + m.version, m, false, "");
    box.Config()["conda"]["installerHashSum"] = std::string(64, '0');
    const HttpResponse res = box.Post("/rpa/install", "bad-digest");
    EXPECT_EQ(res.status, 500) << res.body;
    EXPECT_THAT(res.body + box.LastRun().err, HasSubstr("failed to validate conda hash"));
    EXPECT_FALSE(fs::exists(box.InstallUnix() + "/micromamba.exe"));
    EXPECT_FALSE(fs::exists(box.path("downloads/micromamba.tar.bz2")));
  });
}

TEST_F(WineRealMicromamba, BaseEnvironmentIsMadeFromTheConfiguredDependenciesOnce) {
  eachVersion([](const Micromamba& m) {
    WineBox* box = Shared::Get().Installed(m);
    ASSERT_NE(box, nullptr);
    const std::string meta = box->EnvUnix("base-rpa-env") + "/conda-meta";
    EXPECT_TRUE(fs::is_regular_file(meta + "/python-3.11.9-h0_0.json"));
    EXPECT_TRUE(fs::is_regular_file(meta + "/rpa-core-1.0.0-pyh0_0.json"));
    EXPECT_TRUE(fs::is_regular_file(meta + "/pip-24.0-pyh0_0.json")) << "micromamba adds pip";
    EXPECT_TRUE(fs::is_regular_file(box->EnvUnix("base-rpa-env") + "/python.exe"));
    EXPECT_TRUE(fs::is_regular_file(box->EnvUnix("base-rpa-env") +
                                    "/Lib/site-packages/rpa_core/__init__.py"));
    // The real program's own package cache, beside the environments.
    EXPECT_TRUE(fs::is_directory(box->InstallUnix() + "/pkgs"));
    EXPECT_THAT(Shared::Get().InstallLog(m), HasSubstr("creating new base env"));

    // A second install with the same configuration changes nothing.
    ASSERT_TRUE(box->Install());
    EXPECT_THAT(box->LastRun().err, HasSubstr("Already installed expected version"));
    EXPECT_THAT(box->LastRun().err, HasSubstr("base env is the same, no need to update"));
    EXPECT_EQ(box->Server().Hits(box->Served()), 1) << "downloaded again";
  });
}

TEST_F(WineRealMicromamba, BotRunsInTheBaseEnvironment) {
  eachVersion([](const Micromamba& m) {
    WineBox* box = Shared::Get().Installed(m);
    ASSERT_NE(box, nullptr);
    const HttpResponse res = box->Send(box->ExecuteRequest("in-base", botDeps("rpa-core=1.0.0")));
    const json bot = judgedByTheBotsReport(res, box->LastRun().err, box->EnvWin("base-rpa-env"),
                                           "base-rpa-env", "in-base");
    EXPECT_EQ(bot.value("modules", json()), json({{"rpa_core", "1.0.0"}, {"rpa_helpers", nullptr}}))
        << bot.dump();
    EXPECT_THAT(box->LastRun().err, Not(HasSubstr("Creating new env")));
  });
}

TEST_F(WineRealMicromamba, BotWithItsOwnDependenciesGetsAnEnvironmentMadeRunAndRemoved) {
  eachVersion([](const Micromamba& m) {
    WineBox* box = Shared::Get().Installed(m);
    ASSERT_NE(box, nullptr);
    const HttpResponse res =
        box->Send(box->ExecuteRequest("own-env", botDeps("rpa-helpers=0.3.0")));
    const json bot = judgedByTheBotsReport(res, box->LastRun().err, box->EnvWin("bot-rpa-env"),
                                           "bot-rpa-env", "own-env");
    EXPECT_EQ(bot.value("modules", json()), json({{"rpa_core", "1.1.0"}, {"rpa_helpers", "0.3.0"}}))
        << bot.dump();
    EXPECT_THAT(box->LastRun().err, HasSubstr("Creating new env"));
    EXPECT_FALSE(fs::exists(box->EnvUnix("bot-rpa-env"))) << "bot environment left behind";
    EXPECT_TRUE(fs::is_directory(box->EnvUnix("base-rpa-env") + "/conda-meta"));
  });
}

TEST_F(WineRealMicromamba, CachedEnvironmentIsMadeOnceAndReused) {
  eachVersion([](const Micromamba& m) {
    WineBox* box = Shared::Get().Installed(m);
    ASSERT_NE(box, nullptr);
    box->Config()["conda"]["executor"]["botEnvCacheSize"] = 2;
    const std::string deps = botDeps("rpa-helpers=0.3.0");
    const HttpResponse first = box->Send(box->ExecuteRequest("cached-1", deps));
    const std::string firstLog = box->LastRun().err;
    const HttpResponse second = box->Send(box->ExecuteRequest("cached-2", deps));
    const std::string secondLog = box->LastRun().err;
    box->Config()["conda"]["executor"].erase("botEnvCacheSize");
    const json one = ExecutionResult(first);
    const json report =
        json::parse(OutputFile(one, "executionMessages").value_or("{}"), nullptr, false);
    const std::string prefix = report.is_object() ? report.value("prefix", "") : "";
    ASSERT_THAT(lower(prefix), StartsWith(lower(box->EnvWin("bot-")))) << first.body << firstLog;
    const std::string envName = prefix.substr(prefix.rfind('\\') + 1);
    judgedByTheBotsReport(first, firstLog, prefix, envName, "cached-1");
    judgedByTheBotsReport(second, secondLog, prefix, envName, "cached-2");
    EXPECT_THAT(firstLog, HasSubstr("Creating new env"));
    EXPECT_THAT(secondLog, Not(HasSubstr("Creating new env")));
    EXPECT_TRUE(fs::is_directory(box->EnvUnix(envName) + "/conda-meta")) << "kept environment";
  });
}

TEST_F(WineRealMicromamba, FiveRequestsAtOnceAllGetTheirOwnResults) {
  eachVersion([](const Micromamba& m) {
    WineBox* box = Shared::Get().Installed(m);
    ASSERT_NE(box, nullptr);
    box->WriteConfig(box->ConfigPath());
    struct Run {
      std::string id, env;
      std::string request;
      ChildRun child;
    };
    std::vector<Run> runs;
    for (int i = 0; i < 5; ++i) {
      const bool own = i % 2 == 1;
      const std::string id = "at-once-" + std::to_string(i);
      runs.push_back(
          {id,
           own ? "bot-rpa-env" : "base-rpa-env",
           box->ExecuteRequest(id, botDeps(own ? "rpa-helpers=0.3.0" : "rpa-core=1.0.0")),
           {}});
    }
    std::latch start(static_cast<std::ptrdiff_t>(runs.size()));
    std::vector<std::thread> threads;
    for (Run& r : runs) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        r.child = box->RunPlugin({WinPath(box->ConfigPath()), WinPath(box->path(r.id + ".log"))},
                                 r.request);
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    for (const Run& r : runs) {
      SCOPED_TRACE(r.id);
      ASSERT_FALSE(r.child.timedOut) << r.child.err;
      EXPECT_EQ(r.child.exitCode, 0) << r.child.err;
      judgedByTheBotsReport(ParseHttpResponse(r.child.out), r.child.err, box->EnvWin(r.env), r.env,
                            r.id);
    }
    EXPECT_FALSE(fs::exists(box->EnvUnix("bot-rpa-env")));
  });
}

// Every row above ran with the installation below C:\Program Files: the blank reaches cmd,
// micromamba's hook scripts and the environments' paths.
TEST_F(WineRealMicromamba, RootUnderAFolderWithABlankServesEveryRow) {
  eachVersion([](const Micromamba& m) {
    WineBox* box = Shared::Get().Installed(m);
    ASSERT_NE(box, nullptr);
    ASSERT_THAT(box->InstallWin(), StartsWith("C:\\Program Files\\"));
    const std::string hook = ReadAll(box->InstallUnix() + "/condabin/mamba_hook.bat");
    EXPECT_THAT(hook, HasSubstr("MAMBA_EXE=" + box->InstallWin() + "\\micromamba.exe"));
    const std::string shim = ReadAll(box->InstallUnix() + "/condabin/micromamba.bat");
    // 1.x calls the executable unquoted: with a blank in the root only activate and deactivate
    // work through micromamba.bat, and they are all the plugin sends through it.
    EXPECT_THAT(shim, HasSubstr(m.version.rfind("1.", 0) == 0 ? "@CALL %MAMBA_EXE% %*"
                                                              : "@CALL \"%MAMBA_EXE%\" %*"));
    const HttpResponse res =
        box->Send(box->ExecuteRequest("blank-root", botDeps("rpa-core=1.0.0")));
    judgedByTheBotsReport(res, box->LastRun().err, box->EnvWin("base-rpa-env"), "base-rpa-env",
                          "blank-root");
  });
}

// The harness's adaptations (wine_support.h) leave the product alone: the W1 and W6 steps changed
// their two places of one file micromamba wrote and nothing else, the hook's other files are
// micromamba's own, the plugin's run line reached the bot as the product wrote it, and (W4) cmd
// met no missing DOSKEY.
TEST_F(WineRealMicromamba, WineAdaptationsChangeOnlyTheirPlacesOfMicromambasActivationScript) {
  eachVersion([](const Micromamba& m) {
    WineBox* box = Shared::Get().Installed(m);
    ASSERT_NE(box, nullptr);
    box->Adapter().Sweep();
    ASSERT_GE(box->Adapter().Rewrites(), 1) << "micromamba's activation script was never seen";
    const std::string original = box->Adapter().LastOriginal();
    EXPECT_EQ(original.find(kWineBrokenActivateLine), original.rfind(kWineBrokenActivateLine))
        << "the line appears once";
    EXPECT_NE(original.find(kWineBrokenTempLoop), std::string::npos);
    const std::string name =
        m.version.rfind("1.", 0) == 0 ? "_mamba_activate.bat" : "_micromamba_activate.bat";
    const std::string now = ReadAll(box->InstallUnix() + "/condabin/" + name);
    EXPECT_EQ(now, AdaptActivateText(original));
    EXPECT_NE(now, original);
    // What the real program writes: LF line ends, no carriage return in any hook file.
    for (const char* f : {"mamba_hook.bat", "micromamba.bat"}) {
      const std::string text = ReadAll(box->InstallUnix() + "/condabin/" + f);
      EXPECT_EQ(text.find('\r'), std::string::npos) << f;
      EXPECT_EQ(text.find(kWineActivateLine), std::string::npos) << f;
    }
    const HttpResponse res = box->Send(box->ExecuteRequest("texts", botDeps("rpa-core=1.0.0")));
    const json bot = judgedByTheBotsReport(res, box->LastRun().err, box->EnvWin("base-rpa-env"),
                                           "base-rpa-env", "texts");
    // The product's script command: python app.py <the inputs in Base64>.
    EXPECT_THAT(bot.value("commandLine", ""), StartsWith("python app.py ")) << bot.dump(2);
    const json details = ExecutionResult(res).value("executionDetails", json::object());
    EXPECT_THAT(lower(details.value("scannerErrLogs", "")), Not(HasSubstr("doskey")));
  });
}

TEST_F(WineRealMicromamba, UninstallByRequestRemovesTheInstallation) {
  eachVersion([](const Micromamba& m) {
    WineBox* box = Shared::Get().Installed(m);
    ASSERT_NE(box, nullptr);
    const HttpResponse res = box->Post("/rpa/uninstall", "uninstall");
    Shared::Get().Uninstalled(m);
    EXPECT_EQ(res.status, 200) << res.body << "\n" << box->LastRun().err;
    EXPECT_EQ(installRecord(res).value("resultCode", -1), 0) << res.body;
    EXPECT_FALSE(fs::exists(box->InstallUnix())) << box->InstallUnix();
  });
}

TEST_F(WineRealMicromamba, UninstallModeRemovesTheInstallationWithTheConfigurationBesideIt) {
  eachVersion([](const Micromamba& m) {
    // No base environment: the mode needs only micromamba installed.
    WineBox box("mode-" + m.version, m, false, "");
    ASSERT_TRUE(box.Install());
    ASSERT_TRUE(fs::is_regular_file(box.InstallUnix() + "/micromamba.exe"));
    const std::string folder = box.path("Orlentvaxis/plugins/rpa");
    fs::create_directories(folder);
    const std::string copy = folder + "/quorvane-rpa-plugin.exe";
    fs::copy_file(box.Plugin(), copy);
    box.WriteConfig(folder + "/rpa_agent_plugin_cfg.json");
    const ChildRun run = box.RunPlugin({"-", "-", "uninstallconda"}, "", copy);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("Conda uninstalled successfully"));
    EXPECT_FALSE(fs::exists(box.InstallUnix()));
  });
}

// From the oldest version given to the newest: the installation is replaced, the new
// micromamba makes the base environment anew and it runs bots.
TEST_F(WineRealMicromamba, UpgradeFromTheOldestToTheNewestKeepsTheBaseEnvironmentWorking) {
  if (versions_.size() < 2) {
    GTEST_SKIP() << "needs two versions in QRP_WIN_REAL_MICROMAMBA";
  }
  const Micromamba& oldest = versions_.front();
  const Micromamba& newest = versions_.back();
  WineBox box("upgrade", oldest, true);
  ASSERT_TRUE(box.Install());
  judgedByTheBotsReport(box.Send(box.ExecuteRequest("before", botDeps("rpa-core=1.0.0"))),
                        box.LastRun().err, box.EnvWin("base-rpa-env"), "base-rpa-env", "before");

  box.Serve(newest);
  ASSERT_TRUE(box.Install());
  EXPECT_THAT(box.LastRun().err, HasSubstr("expected version: \"" + newest.version + "\""));
  EXPECT_EQ(box.InstalledVersion(), newest.version);
  // 1.x's activation helper is gone with the old installation; 2.x writes its own.
  EXPECT_FALSE(fs::exists(box.InstallUnix() + "/condabin/_mamba_activate.bat"));
  const json after =
      judgedByTheBotsReport(box.Send(box.ExecuteRequest("after", botDeps("rpa-core=1.0.0"))),
                            box.LastRun().err, box.EnvWin("base-rpa-env"), "base-rpa-env", "after");
  EXPECT_EQ(after.value("modules", json()),
            json({{"rpa_core", "1.0.0"}, {"rpa_helpers", nullptr}}));
}

} // namespace
} // namespace qrp::testing
