// Deployments whose configured folders ordinary users can change, through the built binary:
// every request kind is refused before anything is made, downloaded or removed, with an error
// that names the folder and who can write it. Each row makes one folder unsafe in one way (as a
// user who owns it, a group, everybody) and sends one kind of request.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/e2e_process.h"
#include "support/e2e_result.h"
#include "support/e2e_sandbox.h"

namespace qrp::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using json = nlohmann::json;

constexpr unsigned kNobody = 65534;

enum class Kind { Execute, Install, Uninstall, UninstallMode };

struct UnsafeCase {
  const char* name;
  Kind kind;
  // Makes the deployment unsafe; returns the level the error must name.
  std::function<std::string(PluginSandbox&)> spoil;
  const char* setting;
  const char* who;

  friend void PrintTo(const UnsafeCase& c, std::ostream* os) { *os << c.name; }
};

class UnsafeDeploymentE2E : public ::testing::TestWithParam<UnsafeCase> {};

TEST_P(UnsafeDeploymentE2E, IsRefusedBeforeAnythingHappens) {
  const UnsafeCase& c = GetParam();
  if (::geteuid() != 0) {
    GTEST_SKIP() << "changing owners needs root";
  }
  PluginSandbox box;
  box.InstallStandIn();
  const std::string level = c.spoil(box);
  const auto errorMatches =
      AllOf(HasSubstr(std::string("the folder of ") + c.setting), HasSubstr(level + ": " + c.who));

  switch (c.kind) {
  case Kind::Execute: {
    BotTask task{.executionID = "refused-run",
                 .script = "open(" + nlohmann::json(box.Path("pwned")).dump() + ", 'w')\n"};
    const HttpResponse res = box.Execute(task, TaskPlacement::Header);
    ASSERT_EQ(res.error, "") << box.LastRun().err;
    EXPECT_EQ(res.status, 500);
    const json result = ExecutionResult(res);
    EXPECT_EQ(result.value("status", ""), "Failed");
    EXPECT_EQ(result.value("executionId", ""), "refused-run");
    EXPECT_THAT(result.value("executionError", ""), errorMatches);
    EXPECT_FALSE(fs::exists(box.Config()["conda"]["executor"]["workDirectory"].get<std::string>() +
                            "/refused-run"));
    break;
  }
  case Kind::Install:
  case Kind::Uninstall: {
    const char* path = c.kind == Kind::Install ? "/rpa/install" : "/rpa/uninstall";
    const HttpResponse res = box.Send(HttpRequest("POST", path, {{"X-Request-Id", "req-unsafe"}}));
    ASSERT_EQ(res.error, "") << box.LastRun().err;
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.Header("Tessarine-Plugin-Broker-Path"), "/errors");
    EXPECT_THAT(res.body, errorMatches);
    break;
  }
  case Kind::UninstallMode: {
    box.WriteConfig();
    const fs::path programDir = box.Path("Orlentvaxis/plugins/rpa");
    fs::create_directories(programDir);
    fs::copy_file(PluginBinary(), programDir / "quorvane-rpa-plugin");
    fs::copy_file(box.ConfigPath(), programDir / "rpa_agent_plugin_cfg.json");
    const ChildRun run =
        RunChild({(programDir / "quorvane-rpa-plugin").string(), "-", "-", "uninstallconda"},
                 {.workDir = box.Root()});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_THAT(run.err, AllOf(HasSubstr("Unable to uninstall Conda"), errorMatches));
    break;
  }
  }
  // Nothing was installed, downloaded or removed.
  EXPECT_TRUE(
      fs::exists(box.Config()["conda"]["installationPath"].get<std::string>() + "/micromamba"))
      << box.LastRun().err;
  EXPECT_FALSE(fs::exists(box.Path("downloads/micromamba.tar.bz2")));
  EXPECT_FALSE(fs::exists(box.Path("pwned")));
}

std::string ownedByNobody(const std::string& path) {
  fs::create_directories(path);
  EXPECT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  return path;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnsafeDeploymentE2E,
    ::testing::Values(UnsafeCase{"WorkRootOwnedByAUser", Kind::Execute,
                                 [](PluginSandbox& box) { return ownedByNobody(box.WorkPath()); },
                                 "conda.executor.workDirectory", "owned by user nobody"},
                      UnsafeCase{"WorkRootNotMadeYetBelowAFolderEverybodyWrites", Kind::Execute,
                                 [](PluginSandbox& box) {
                                   const std::string open = box.Path("open");
                                   fs::create_directories(open);
                                   ::chmod(open.c_str(), 0777);
                                   box.Config()["conda"]["executor"]["workDirectory"] =
                                       open + "/tmp/rpa";
                                   return open;
                                 },
                                 "conda.executor.workDirectory", "writable by others"},
                      UnsafeCase{"DownloadFolderWritableByAGroup", Kind::Install,
                                 [](PluginSandbox& box) {
                                   const std::string dl = box.DownloadPath();
                                   EXPECT_EQ(::chown(dl.c_str(), 0, kNobody), 0);
                                   ::chmod(dl.c_str(), 0775);
                                   return dl;
                                 },
                                 "conda.downloadPath", "writable by group"},
                      UnsafeCase{"ParentOfTheInstallationOwnedByAUser", Kind::Uninstall,
                                 [](PluginSandbox& box) {
                                   // The lock file is made beside the installation, in a folder of
                                   // a user.
                                   const std::string parent = ownedByNobody(box.Path("users"));
                                   fs::rename(box.InstallPath(), parent + "/install");
                                   box.Config()["conda"]["installationPath"] = parent + "/install";
                                   return parent;
                                 },
                                 "conda.installationPath", "owned by user nobody"},
                      UnsafeCase{"InstallationWritableByEverybodyInTheUninstallMode",
                                 Kind::UninstallMode,
                                 [](PluginSandbox& box) {
                                   ::chmod(box.InstallPath().c_str(), 0777);
                                   return box.InstallPath();
                                 },
                                 "conda.installationPath", "writable by others"}),
    [](const ::testing::TestParamInfo<UnsafeCase>& info) { return info.param.name; });

} // namespace
} // namespace qrp::testing
