// Installing and removing micromamba through the built binary: an install request that
// downloads the delivery archive from a local HTTP server, a repeated install that changes
// nothing, a refused archive, and removal by request and in the command-line uninstall mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/archive/archive_builder.h"
#include "support/e2e_sandbox.h"
#include "support/http_server.h"

namespace qrp::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using json = nlohmann::json;

// The body of a successful install or uninstall: the result record's JSON in Base64 inside
// double quotes.
json installRecord(const HttpResponse& res) {
  const std::string& body = res.body;
  if (body.size() < 2 || body.front() != '"' || body.back() != '"') {
    ADD_FAILURE() << "not a quoted Base64 text: " << body;
    return nullptr;
  }
  const auto decoded = DecodeBase64(std::string_view(body).substr(1, body.size() - 2));
  if (!decoded) {
    ADD_FAILURE() << "not Base64: " << body;
    return nullptr;
  }
  return json::parse(*decoded, nullptr, false);
}

void expectSuccessRecord(const HttpResponse& res, std::string_view requestID,
                         std::string_view messageType = "install") {
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Header("Content-Type"), "text/json");
  EXPECT_EQ(res.Header("Tessarine-Plugin-Persist-Data"), "true");
  EXPECT_FALSE(res.HasHeader("Tessarine-Plugin-Broker-Path"));
  EXPECT_EQ(res.Header("X-Request-Id"), requestID);
  const json record = installRecord(res);
  ASSERT_TRUE(record.is_object()) << res.body;
  EXPECT_EQ(record.value("resultCode", -1), 0);
  EXPECT_EQ(record.value("errorMessage", "absent"), "");
  EXPECT_THAT(record.value("timestampUTC", ""), EndsWith("Z"));
  EXPECT_EQ(record.value("messageType", ""), messageType);
}

class InstallE2E : public ::testing::Test {
protected:
  void SetUp() override {
    archive_ = box_.Path("delivery/micromamba.tar.bz2");
    fs::create_directories(fs::path(archive_).parent_path());
    ASSERT_EQ(WriteMicromambaArchive(archive_, SourcePath("tests/fixtures/micromamba/micromamba"),
                                     "micromamba"),
              "");
    server_.Serve("/dl/micromamba.tar.bz2", {.file = archive_});
    auto& conda = box_.Config()["conda"];
    conda["downloadURL"] = server_.Url("/dl/micromamba.tar.bz2");
    conda["installerHashSum"] = Sha256Hex(ReadFile(archive_));
  }

  HttpResponse install(std::string_view requestID) {
    return box_.Send(HttpRequest("POST", "/rpa/install", {{"X-Request-Id", std::string(requestID)}},
                                 "a body the install never reads"));
  }

  PluginSandbox box_;
  LocalHttpServer server_;
  std::string archive_;
};

TEST_F(InstallE2E, InstallsFromTheServerBuildsTheBaseEnvAndKeepsBothOnTheNextRun) {
  const HttpResponse first = install("install-1");
  ASSERT_EQ(first.error, "") << box_.LastRun().out << box_.LastRun().err;
  expectSuccessRecord(first, "install-1");
  EXPECT_THAT(box_.LastRun().err, HasSubstr("INFO   micromamba install finished successfully"));
  EXPECT_EQ(server_.Hits("/dl/micromamba.tar.bz2"), 1);

  const std::string exe = box_.Path("install/micromamba");
  const ChildRun version = RunChild({exe, "--version"}, {});
  EXPECT_EQ(version.exitCode, 0) << version.err << version.startError;
  EXPECT_EQ(version.out, "1.5.8\n");
  EXPECT_TRUE(fs::is_directory(box_.Path("install/envs/base-rpa-env")));
  EXPECT_EQ(ReadFile(box_.Path("downloads/conda.yaml")), kSandboxBaseDeps);
  EXPECT_FALSE(fs::exists(box_.Path("downloads/micromamba.tar.bz2")));

  const HttpResponse second = install("install-2");
  expectSuccessRecord(second, "install-2");
  EXPECT_EQ(server_.Hits("/dl/micromamba.tar.bz2"), 1)
      << "the same version is not downloaded again";
  EXPECT_THAT(box_.LastRun().err, HasSubstr("Already installed expected version: \"1.5.8\""));
  EXPECT_THAT(box_.LastRun().err, HasSubstr("base env is the same, no need to update"));
}

// An agent started with the file-creation mask 000: the plugin sets its own, so nothing it or
// micromamba makes under the installation is writable by anybody but root.
TEST_F(InstallE2E, AnOpenUmaskOfTheStarterLeavesNothingWritableByOthers) {
  const mode_t previous = ::umask(0);
  const HttpResponse res = install("install-umask");
  ::umask(previous);
  ASSERT_EQ(res.error, "") << box_.LastRun().out << box_.LastRun().err;
  expectSuccessRecord(res, "install-umask");
  std::vector<std::string> open;
  for (const auto& entry : fs::recursive_directory_iterator(box_.InstallPath())) {
    struct stat st{};
    if (::lstat(entry.path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode) &&
        (st.st_mode & 022) != 0) {
      open.push_back(entry.path().string());
    }
  }
  EXPECT_TRUE(fs::is_directory(box_.Path("install/envs/base-rpa-env")));
  EXPECT_TRUE(open.empty()) << "writable by group or others: " << ::testing::PrintToString(open);
}

TEST_F(InstallE2E, ArchiveWithAnotherDigestIsRefusedAndNothingIsInstalled) {
  box_.Config()["conda"]["installerHashSum"] = std::string(64, '0');
  const HttpResponse res = install("install-bad");
  ASSERT_EQ(res.error, "") << box_.LastRun().out;
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.Header("Content-Type"), "text/json");
  EXPECT_EQ(res.Header("Tessarine-Plugin-Broker-Path"), "/errors");
  EXPECT_EQ(res.Header("Tessarine-Plugin-Persist-Data"), "false");
  EXPECT_EQ(res.Header("X-Request-Id"), "install-bad");
  EXPECT_THAT(res.body, HasSubstr("failed to validate conda hash"));
  EXPECT_FALSE(fs::exists(box_.Path("install/micromamba")));
  EXPECT_FALSE(fs::exists(box_.Path("downloads/micromamba.tar.bz2")));
}

// micromamba's own reason reaches the answer: a base env micromamba cannot make fails the
// install with what micromamba said, a bot env it cannot make fails the run with it in the
// execution error and in the details' error log.
TEST_F(InstallE2E, MicromambasReasonIsInTheAnswer) {
  box_.Config()["conda"]["baseDependencies"] =
      TestAgent::Base64(std::string(kSandboxBaseDeps) + "  - fail-me=1.0\n");
  const HttpResponse res = install("install-reason");
  ASSERT_EQ(res.error, "") << box_.LastRun().out;
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(res.body, HasSubstr("failed to create base env"));
  EXPECT_THAT(res.body, HasSubstr("exit status 1; micromamba's error output ends with: critical "
                                  "libmamba nothing provides requested fail-me"));

  box_.Config()["conda"]["baseDependencies"] = TestAgent::Base64(kSandboxBaseDeps);
  ASSERT_EQ(install("install-good").status, 200) << box_.LastRun().err;
  BotTask task{.executionID = "bot-reason"};
  task.script = "print('never runs')\n";
  task.dependencies = "dependencies:\n  - fail-me=1.0\n";
  const HttpResponse ran = box_.Execute(task, TaskPlacement::Header);
  ASSERT_EQ(ran.error, "") << box_.LastRun().err;
  EXPECT_EQ(ran.status, 500);
  const json result = json::parse(ran.body, nullptr, false);
  ASSERT_TRUE(result.is_object()) << ran.body;
  const std::string reason = "nothing provides requested fail-me";
  EXPECT_THAT(result.value("executionError", ""), HasSubstr("failed to create bot env"));
  EXPECT_THAT(result.value("executionError", ""), HasSubstr(reason));
  EXPECT_THAT(result["executionDetails"].value("scannerErrLogs", ""), HasSubstr(reason));
}

TEST(UninstallE2E, RequestRemovesMicromambaAndSucceedsAgainWhenNothingIsLeft) {
  PluginSandbox box;
  box.InstallStandIn();
  ASSERT_TRUE(fs::exists(box.Path("install/envs/base-rpa-env")));
  for (const char* id : {"uninstall-1", "uninstall-2"}) {
    SCOPED_TRACE(id);
    const HttpResponse res =
        box.Send(HttpRequest("POST", "/rpa/uninstall", {{"X-Request-Id", id}}));
    ASSERT_EQ(res.error, "") << box.LastRun().out << box.LastRun().err;
    expectSuccessRecord(res, id, "uninstall");
    EXPECT_FALSE(fs::exists(box.InstallPath()));
    EXPECT_THAT(box.LastRun().err, HasSubstr("INFO   micromamba uninstall finished successfully"));
  }
  EXPECT_THAT(box.LastRun().err,
              HasSubstr("micromamba is not installed, skipping uninstall command"));
}

// The uninstaller starts the program with "uninstallconda" third; the configuration is the one
// beside the program, whatever positions 1 and 2 say.
TEST(UninstallE2E, CommandLineModeUsesTheConfigurationBesideTheProgram) {
  PluginSandbox box;
  box.InstallStandIn();
  box.WriteConfig();
  const fs::path programDir = box.Path("Orlentvaxis/plugins/rpa");
  fs::create_directories(programDir);
  const fs::path program = programDir / "quorvane-rpa-plugin";
  fs::copy_file(PluginBinary(), program);

  // No configuration beside the program yet: a start-up failure on standard output.
  ChildRun run = RunChild({program.string(), box.ConfigPath(), "x.log", "uninstallconda"}, {});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.out, ::testing::StartsWith("error while reading config: "));
  EXPECT_TRUE(fs::exists(box.Path("install/micromamba")));

  fs::copy_file(box.ConfigPath(), programDir / "rpa_agent_plugin_cfg.json");
  run = RunChild(
      {program.string(), box.Path("no/such/config.json"), "x.log", "uninstallconda", "extra"},
      {.workDir = box.Root()});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("Conda uninstalled successfully"));
  EXPECT_FALSE(fs::exists(box.InstallPath()));
}

} // namespace
} // namespace qrp::testing
