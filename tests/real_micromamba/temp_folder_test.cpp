// The temporary files of the real micromamba (each version scripts/build-micromamba.sh built,
// named in QRP_REAL_MICROMAMBA) and of the stand-in, through the built plugin on an offline
// channel: an install (base environment made), a bot in the base environment and one in its own
// environment leave nothing in the temporary folder the plugin was started with, and the run's
// own temporary folder goes with the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/archive/archive_builder.h"
#include "real_micromamba/real_support.h"
#include "support/e2e_result.h"
#include "support/e2e_sandbox.h"
#include "support/env_var.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace qrp::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The real versions, then the stand-in in 2.x mode (whose env creation leaves an activation
// script in TMPDIR, as the real 2.x does).
std::vector<Micromamba> micromambas() {
  std::vector<Micromamba> out = RealMicromambas();
  out.push_back({"2.8.1", QRP_STANDIN_MICROMAMBA, true});
  return out;
}

// What a folder holds, as paths below it.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(fs::relative(it->path(), folder).string());
  }
  return out;
}

constexpr std::string_view kBot = R"py(import os, sys, tempfile
import rpa_bot_kit
with rpa_bot_kit.Bot() as bot:
    bot.write_result_json({"prefix": sys.prefix, "tmpdir": os.environ.get("TMPDIR", ""),
                           "gettempdir": tempfile.gettempdir()})
)py";

class RealMicromambaTemp : public ::testing::TestWithParam<Micromamba> {
protected:
  void SetUp() override {
    const Micromamba& m = GetParam();
    previous_.emplace_back("MAMBARC", SetEnvVar("MAMBARC", Channel::Get().ConfigFile()));
    if (m.standIn) {
      previous_.emplace_back("QRP_STANDIN_MICROMAMBA_VERSION",
                             SetEnvVar("QRP_STANDIN_MICROMAMBA_VERSION", m.version));
    }
    python_ = Channel::Get().Python();
    auto& conda = box_.Config()["conda"];
    conda["baseDependencies"] = TestAgent::Base64(
        "name: base\nchannels:\n  - conda-forge\ndependencies:\n  - python=" + python_ +
        "\n  - rpa-core=1.0.0\n");
    const std::string archive = box_.Path("delivery/micromamba.tar.bz2");
    fs::create_directories(fs::path(archive).parent_path());
    ASSERT_EQ(WriteMicromambaArchive(archive, m.executable, "micromamba"), "");
    server_.Serve("/dl/micromamba.tar.bz2", {.file = archive});
    conda["version"] = m.version;
    conda["downloadURL"] = server_.Url("/dl/micromamba.tar.bz2");
    conda["installerHashSum"] = Sha256Hex(ReadFile(archive));
    // The temporary folder every process the plugin starts would otherwise use.
    fs::create_directories(systemTemp_);
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
      previous_.emplace_back(name, SetEnvVar(name, systemTemp_));
    }
  }
  void TearDown() override {
    for (auto it = previous_.rbegin(); it != previous_.rend(); ++it) {
      if (it->second.empty()) {
        ::unsetenv(it->first.c_str());
      } else {
        SetEnvVar(it->first, it->second);
      }
    }
  }

  json runBot(const std::string& id, const std::string& extra) {
    BotTask task{.executionID = id, .script = BundleBot(kBot)};
    task.dependencies =
        "name: bot\nchannels:\n  - conda-forge\ndependencies:\n  - python=" + python_ + "\n  - " +
        extra + "\n";
    const HttpResponse res = box_.Execute(task, TaskPlacement::Header, id);
    EXPECT_EQ(res.status, 200) << res.body << "\n" << box_.LastRun().err;
    const json result = ExecutionResult(res);
    EXPECT_EQ(result.value("status", ""), "Success") << res.body << "\n" << box_.LastRun().err;
    return json::parse(OutputFile(result, "executionMessages").value_or("{}"), nullptr, false);
  }

  PluginSandbox box_;
  LocalHttpServer server_;
  std::string python_;
  std::string systemTemp_ = box_.Path("system-temp");
  std::vector<std::pair<std::string, std::string>> previous_;
};

TEST_P(RealMicromambaTemp, NothingIsLeftInTheSystemsTemporaryFolderAndTheRunsOwnGoesWithIt) {
  const HttpResponse installed =
      box_.Send(HttpRequest("POST", "/rpa/install", {{"X-Request-Id", "install"}}));
  ASSERT_EQ(installed.status, 200) << installed.body << "\n" << box_.LastRun().err;
  EXPECT_THAT(entries(systemTemp_), ::testing::IsEmpty()) << "after the install";
  EXPECT_FALSE(fs::exists(box_.DownloadPath() + "/micromamba-tmp"));

  for (const auto& [id, extra] : {std::pair<std::string, std::string>{"in-base", "rpa-core=1.0.0"},
                                  {"own-env", "rpa-helpers=0.3.0"}}) {
    SCOPED_TRACE(id);
    const json bot = runBot(id, extra);
    EXPECT_EQ(bot.value("tmpdir", ""), box_.Path("work/" + id + "/tmp")) << bot.dump();
    EXPECT_EQ(bot.value("gettempdir", ""), box_.Path("work/" + id + "/tmp"));
    EXPECT_THAT(entries(systemTemp_), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(box_.Path("work/" + id))) << "the run's folder and its tmp stay";
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, RealMicromambaTemp, ::testing::ValuesIn(micromambas()),
                         ParamName);

} // namespace
} // namespace qrp::testing
