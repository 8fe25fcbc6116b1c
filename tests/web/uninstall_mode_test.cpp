// The command-line uninstall mode: the argument rewrite and the run's outcome.
#include "web/uninstall_mode.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/path.h"
#include "handler_fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "web/folder_check.h"

namespace qrp::web {
namespace {

using Args = std::vector<std::string>;

TEST(UninstallMode, SelectedOnlyByTheExactWordInPositionThree) {
  struct Case {
    Args args;
    bool want;
  } cases[] = {
      {{"p", "c", "l"}, false},
      {{"p", "c", "l", "uninstallconda"}, true},
      {{"p", "", "", "uninstallconda", "extra"}, true},
      {{"p", "c", "l", "UninstallConda"}, false},
      {{"p", "uninstallconda", "l", "x"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCondaUninstallCommand(c.args), c.want) << c.args.size();
  }
}

TEST(UninstallMode, ConfigurationAndLogPathsComeFromTheProgramsFolder) {
  struct Case {
    std::string folder, config, log;
  } cases[] = {
      {"/opt/Orlentvaxis/plugins/rpa", "/opt/Orlentvaxis/plugins/rpa/rpa_agent_plugin_cfg.json",
       "/opt/Orlentvaxis/log/rpa_plugin.log"},
      {"/opt/tools/rpa", "/opt/tools/rpa/rpa_agent_plugin_cfg.json",
       "/opt/tools/rpa/log/rpa_plugin.log"},
      {"/opt/OrlentvaxisBeta/rpa", "/opt/OrlentvaxisBeta/rpa/rpa_agent_plugin_cfg.json",
       "/opt/Orlentvaxis/log/rpa_plugin.log"},
      {"/opt/orlentvaxis/rpa", "/opt/orlentvaxis/rpa/rpa_agent_plugin_cfg.json",
       "/opt/orlentvaxis/rpa/log/rpa_plugin.log"},
  };
  // The paths are written with the system's own separator.
  const auto native = [](const std::string& p) {
    return std::filesystem::path(p).make_preferred().string();
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uninstallArgs("prog", c.folder),
              (Args{"prog", native(c.config), native(c.log), "uninstallconda"}))
        << c.folder;
  }
}

TEST(UninstallMode, RewriteIgnoresWhatTheCallerPassed) {
  Args args{"bin/plugin", "/etc/other.json", "/tmp/x.log", "uninstallconda", "more"};
  RewriteUninstallArgs(args);
  const std::string folder = path::Join({std::filesystem::current_path().string(), "bin"});
  EXPECT_EQ(args, uninstallArgs("bin/plugin", folder));

  Args plain{"bin/plugin", "cfg.json", "log.txt"};
  RewriteUninstallArgs(plain);
  EXPECT_EQ(plain, (Args{"bin/plugin", "cfg.json", "log.txt"}));
}

TEST(UninstallMode, ExitCodeAndLogLinesFollowTheOutcome) {
  fakes::FakeConda conda;
  testing::LogCapture cap(log::LevelInfo);
  EXPECT_EQ(runUninstall(conda), 0);
  EXPECT_EQ(conda.uninstallTxn, "RPA-Conda-Uninstall");
  EXPECT_TRUE(cap.Contains("Received Conda uninstalled request"));
  EXPECT_TRUE(cap.Contains("Conda uninstalled successfully"));

  cap.Clear();
  conda.uninstallErr = NewServiceError("MicromambaError", "failed to remove micromamba");
  EXPECT_EQ(runUninstall(conda), 1);
  EXPECT_TRUE(cap.Contains("CondaUninstall"));
  EXPECT_TRUE(cap.Contains("Unable to uninstall Conda, error: code: MicromambaError, message: "
                           "failed to remove micromamba"));
  EXPECT_FALSE(cap.Contains("Conda uninstalled successfully"));
}

TEST(UninstallMode, RefusedFoldersEndWithCodeOneBeforeAnythingIsRemoved) {
  fakes::FakeConda conda;
  testing::LogCapture cap(log::LevelInfo);
  EXPECT_EQ(runUninstall(conda, [] { return NewError("refused: the folder of x"); }), 1);
  EXPECT_EQ(conda.uninstallTxn, "");
  EXPECT_TRUE(cap.Contains("Unable to uninstall Conda, error: refused: the folder of x"));
}

// Every configured folder lies in a folder the test makes, so the folder check judges that
// folder and its parents, not the test's current folder (which is wherever the build lies).
TEST(UninstallModeDeathTest, NothingInstalledEndsWithCodeZero) {
  testing::TempDir dir;
  config::PluginConfig cfg;
  cfg.Conda.InstallationPath = dir.Path("micromamba");
  cfg.Conda.DownloadPath = dir.Path("download");
  cfg.Conda.Executor.WorkDir = dir.Path("work");
  const ErrorPtr refused = CheckConfiguredFolders(cfg.Conda);
  ASSERT_EQ(refused, nullptr) << refused->Text();
  EXPECT_EXIT(RunUninstallMode(cfg), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace qrp::web
