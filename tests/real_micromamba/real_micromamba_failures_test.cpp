// The plugin through its built binary against the real micromamba (the versions named in
// QRP_REAL_MICROMAMBA, see CMakeLists.txt) when things go wrong: an upgrade from the oldest to
// the newest version that fails (a wrong digit in installerHashSum, an unreachable server, a
// base env the new version cannot make) leaves the old version and its base env running bots;
// and an environment micromamba cannot make (a missing package, two packages in conflict, an
// unreachable channel) fails with micromamba's own reason in the answer.
//
// The offline channel is the one real_micromamba_test.cpp uses: made by
// tests/fixtures/channel/make_channel.py and mapped to the name conda-forge by a micromamba
// configuration file named in MAMBARC.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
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
using json = nlohmann::json;

constexpr std::string_view kBot = R"py(import sys
import rpa_bot_kit
with rpa_bot_kit.Bot() as bot:
    print("bot ran in " + sys.prefix)
    bot.write_result_json({"prefix": sys.prefix})
)py";

class RealMicromambaFailures : public ::testing::Test {
protected:
  void SetUp() override { ::setenv("MAMBARC", Channel::Get().ConfigFile().c_str(), 1); }

  [[nodiscard]] std::string deps(std::string_view channel, std::string_view extra) const {
    return "name: bot\nchannels:\n  - " + std::string(channel) +
           "\ndependencies:\n  - python=" + Channel::Get().Python() + "\n" + std::string(extra);
  }

  // Serves an archive of m's executable and points the configuration at it.
  std::string serve(const Micromamba& m) {
    const std::string urlPath = "/dl/micromamba-" + m.version + ".tar.bz2";
    const std::string archive = box_.Path("delivery" + urlPath);
    fs::create_directories(fs::path(archive).parent_path());
    EXPECT_EQ(WriteMicromambaArchive(archive, m.executable, "micromamba"), "");
    server_.Serve(urlPath, {.file = archive});
    auto& conda = box_.Config()["conda"];
    conda["version"] = m.version;
    conda["downloadURL"] = server_.Url(urlPath);
    conda["installerHashSum"] = Sha256Hex(ReadFile(archive));
    return conda["installerHashSum"];
  }

  HttpResponse install() {
    return box_.Send(HttpRequest("POST", "/rpa/install", {{"X-Request-Id", "install"}}));
  }

  HttpResponse execute(const std::string& id, const std::string& botDeps) {
    BotTask task{.executionID = id, .script = BundleBot(kBot), .dependencies = botDeps};
    return box_.Execute(task, TaskPlacement::Header);
  }

  // A bot whose dependencies the base env holds runs there.
  void expectABotRunsInTheBaseEnv(const std::string& id) {
    const HttpResponse res = execute(id, deps("conda-forge", "  - rpa-core=1.0.0\n"));
    ASSERT_EQ(res.error, "") << box_.LastRun().err;
    ASSERT_EQ(res.status, 200) << res.body << "\n" << box_.LastRun().err;
    const json result = ExecutionResult(res);
    const json bot =
        json::parse(OutputFile(result, "executionMessages").value_or("{}"), nullptr, false);
    EXPECT_EQ(bot.value("prefix", ""), box_.Path("install/envs/base-rpa-env")) << res.body;
  }

  std::string installedVersion() {
    return RunCommand("'" + box_.Path("install/micromamba") + "' --version 2>&1");
  }

  PluginSandbox box_;
  LocalHttpServer server_;
};

// 1.5.12 to 2.8.1 (the oldest to the newest version given): whatever stops the upgrade, the
// old version and its base env go on running bots, and the answer says why. Mended, the same
// install upgrades.
TEST_F(RealMicromambaFailures, FailedUpgradeLeavesTheOldVersionRunningBots) {
  const std::vector<Micromamba> real = RealMicromambas();
  if (real.size() < 2) {
    GTEST_SKIP() << "needs two real versions in QRP_REAL_MICROMAMBA";
  }
  const Micromamba& oldest = real.front();
  const Micromamba& newest = real.back();
  const std::string baseDeps = deps("conda-forge", "  - rpa-core=1.0.0\n");
  box_.Config()["conda"]["baseDependencies"] = TestAgent::Base64(baseDeps);
  serve(oldest);
  const HttpResponse first = install();
  ASSERT_EQ(first.status, 200) << first.body << "\n" << box_.LastRun().err;
  ASSERT_NO_FATAL_FAILURE(expectABotRunsInTheBaseEnv("before"));

  const std::string goodHash = serve(newest);
  const std::string goodUrl = box_.Config()["conda"]["downloadURL"];
  std::string wrongHash = goodHash;
  wrongHash[20] = wrongHash[20] == 'f' ? 'e' : 'f';
  struct Case {
    const char* name;
    std::string url, hash, baseDeps;
    std::vector<std::string> inBody;
  };
  const std::vector<Case> cases = {
      {"one wrong digit in installerHashSum",
       goodUrl,
       wrongHash,
       baseDeps,
       {"failed to validate conda hash",
        "digest is " + goodHash + ", installerHashSum expects " + wrongHash}},
      {"server unreachable",
       "http://127.0.0.1:1/micromamba.tar.bz2",
       goodHash,
       baseDeps,
       {"failed to download micrommaba installer"}},
      // The new version is extracted and runs, but cannot make the new base env: the old
      // installation is put back with its base env and the base deps file it was built from.
      {"the new base env cannot be made",
       goodUrl,
       goodHash,
       deps("conda-forge", "  - rpa-core=1.0.0\n  - no-such-package=1.0\n"),
       {"failed to create base env", "does not exist (perhaps a typo or a missing channel)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& conda = box_.Config()["conda"];
    conda["downloadURL"] = c.url;
    conda["installerHashSum"] = c.hash;
    conda["baseDependencies"] = TestAgent::Base64(c.baseDeps);
    const HttpResponse res = install();
    ASSERT_EQ(res.error, "") << box_.LastRun().err;
    EXPECT_EQ(res.status, 500) << res.body;
    for (const std::string& text : c.inBody) {
      EXPECT_THAT(res.body, HasSubstr(text)) << box_.LastRun().err;
    }
    EXPECT_EQ(installedVersion(), oldest.version);
    EXPECT_EQ(ReadFile(box_.Path("downloads/conda.yaml")), baseDeps);
    for (const char* left : {".upgrade", ".previous", ".removing"}) {
      EXPECT_FALSE(fs::exists(box_.InstallPath() + left)) << left;
    }
    ASSERT_NO_FATAL_FAILURE(
        expectABotRunsInTheBaseEnv(std::string("after-") + (c.url != goodUrl     ? "download"
                                                            : c.hash != goodHash ? "digest"
                                                                                 : "base-env")));
  }

  auto& conda = box_.Config()["conda"];
  conda["downloadURL"] = goodUrl;
  conda["installerHashSum"] = goodHash;
  conda["baseDependencies"] = TestAgent::Base64(baseDeps);
  const HttpResponse upgraded = install();
  ASSERT_EQ(upgraded.status, 200) << upgraded.body << "\n" << box_.LastRun().err;
  EXPECT_EQ(installedVersion(), newest.version);
  EXPECT_FALSE(fs::exists(box_.InstallPath() + ".previous"));
  ASSERT_NO_FATAL_FAILURE(expectABotRunsInTheBaseEnv("upgraded"));
}

class RealMicromambaReasons : public RealMicromambaFailures,
                              public ::testing::WithParamInterface<Micromamba> {};

// A bot environment micromamba cannot make: its reason is in the execution error and in the
// details' error log, the channel's credentials masked.
TEST_P(RealMicromambaReasons, EnvironmentFailuresAnswerWithMicromambasReason) {
  box_.Config()["conda"]["baseDependencies"] =
      TestAgent::Base64(deps("conda-forge", "  - rpa-core=1.0.0\n"));
  serve(GetParam());
  const HttpResponse installed = install();
  ASSERT_EQ(installed.status, 200) << installed.body << "\n" << box_.LastRun().err;

  struct Case {
    const char* name;
    std::string botDeps;
    std::vector<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"missing package",
       deps("conda-forge", "  - no-such-package=1.0\n"),
       {"does not exist (perhaps a typo or a missing channel)"}},
      {"conflict",
       deps("conda-forge", "  - rpa-core=1.0.0\n  - rpa-helpers=0.3.0\n"),
       {"The following packages are incompatible", "which conflicts with any installable"}},
      {"unreachable channel",
       deps("https://bob:s3cret@no-such-host.invalid/t/tk-0123456789/conda-forge",
            "  - rpa-helpers=0.3.0\n"),
       {"Couldn't resolve host name", "no-such-host.invalid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse res = execute(std::string("reason-") + c.name[0], c.botDeps);
    ASSERT_EQ(res.error, "") << box_.LastRun().err;
    EXPECT_EQ(res.status, 500) << res.body;
    const json result = json::parse(res.body, nullptr, false);
    ASSERT_TRUE(result.is_object()) << res.body;
    const std::string error = result.value("executionError", "");
    const std::string errLogs = result["executionDetails"].value("scannerErrLogs", "");
    EXPECT_THAT(error, HasSubstr("failed to create bot env"));
    for (const std::string& text : c.reason) {
      EXPECT_THAT(error, HasSubstr(text)) << box_.LastRun().err;
      EXPECT_THAT(errLogs, HasSubstr(text));
    }
    for (const char* secret : {"s3cret", "tk-0123456789", "Backtrace"}) {
      EXPECT_THAT(res.body, Not(HasSubstr(secret)));
      EXPECT_THAT(box_.LastRun().err, Not(HasSubstr(secret)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, RealMicromambaReasons, ::testing::ValuesIn(RealMicromambas()),
                         ParamName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RealMicromambaReasons);

} // namespace
} // namespace qrp::testing
