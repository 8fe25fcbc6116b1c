// Install and Uninstall end to end against the stand-in micromamba: the delivery archive is
// downloaded from a local HTTP server by the real file manager, checked, extracted, and the
// base environment is made by running the extracted executable through the real executor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.h"
#include "conda/command/context_cmd.h"
#include "conda/conda.h"
#include "conda/conda_fakes.h"
#include "conda/env/env.h"
#include "conda/install/install_cmd.h"
#include "files/manager.h"
#include "fixtures/archive/archive_builder.h"
#include "process/process.h"
#include "support/e2e_sandbox.h"
#include "support/error_matchers.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::IsOk;

namespace fs = std::filesystem;
using qrp::testing::ReadFile;
using qrp::testing::Sha256Hex;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Pair;

// The file manager behind the manager's interface, as the program wires it.
class ManagerFiles final : public FilesService {
public:
  ErrorPtr Download(const std::string& path, const std::string& url) override {
    return manager_.Download(path, url);
  }
  ErrorPtr ValidateSHA256Hash(checksum::Reader& file, const std::string& hash) override {
    return manager_.ValidateSHA256Hash(file, hash);
  }

private:
  files::Manager manager_;
};

const std::string kBaseDeps =
    "name: base-rpa-env\nchannels:\n  - conda-forge\ndependencies:\n  - python=3.11\n"
    "  - requests=2.31.0\n";

class InstallStandinTest : public ::testing::Test {
protected:
  InstallStandinTest() {
    const std::string archive = dir_.Path("delivery.tar.bz2");
    EXPECT_EQ(qrp::testing::WriteMicromambaArchive(archive, QRP_STANDIN_MICROMAMBA, "micromamba"),
              "");
    server_.Serve("/micromamba/latest.tar.bz2", {.file = archive});

    // Whatever the stand-in reports is the version it counts as installed.
    process::Cmd query(Context(), QRP_STANDIN_MICROMAMBA, {"--version"});
    Result<std::string> version = query.Output();
    EXPECT_THAT(version, IsOk());
    installedVersion_ = version ? version->substr(0, version->find_last_not_of(" \r\n") + 1) : "";

    cfg_.Version = installedVersion_;
    cfg_.DownloadPath = dir_.Path("dl");
    cfg_.DownloadURL = server_.Url("/micromamba/latest.tar.bz2");
    cfg_.InstallerHashSum = Sha256Hex(ReadFile(archive));
    cfg_.InstallationPath = dir_.Path("Orlent vaxis/rpa/mm"); // a blank, as under Program Files
    cfg_.Executor.CondaFileName = "conda.yaml";
    cfg_.BaseDependencies = Base64Encode(kBaseDeps);
    fs::create_directories(cfg_.DownloadPath);
  }

  std::shared_ptr<Conda> manager(const config::Conda& cfg) const {
    return New(cfg, std::make_shared<ManagerFiles>(), std::make_shared<testing::RealExecutor>(),
               std::make_shared<ContextCmd>(), std::make_shared<InstallCmd>(),
               std::make_shared<EnvCmd>(), Options{.pauseAfterRun = std::chrono::milliseconds(0)});
  }
  std::string exe() const { return cfg_.InstallationPath + "/micromamba"; }
  std::string archive() const { return cfg_.DownloadPath + "/micromamba.tar.bz2"; }
  std::string baseEnv() const { return cfg_.InstallationPath + "/envs/base-rpa-env"; }

  qrp::testing::TempDir dir_;
  qrp::testing::LocalHttpServer server_;
  config::Conda cfg_;
  std::string installedVersion_;
  qrp::testing::LogCapture cap_{log::LevelDebug};
};

TEST_F(InstallStandinTest, InstallsOnAnEmptyMachineAndThenHasNothingToDo) {
  // An old Miniconda beside the installation folder goes at the same time.
  dir_.Write("Orlent vaxis/rpa/miniconda3/Scripts/activate.bat", "@echo off");
  fs::copy_file(std::string(QRP_FIXTURES_DIR) + "/miniconda/Uninstall-Miniconda3.exe",
                dir_.Path("Orlent vaxis/rpa/miniconda3/Uninstall-Miniconda3.exe"));

  ErrorPtr err = manager(cfg_)->Install("txn-1");

  ASSERT_THAT(err, IsOk()) << cap_.Text();
  EXPECT_EQ(server_.Hits("/micromamba/latest.tar.bz2"), 1);
  EXPECT_EQ(ReadFile(exe()), ReadFile(QRP_STANDIN_MICROMAMBA));
  EXPECT_FALSE(fs::exists(archive()));
  EXPECT_FALSE(fs::exists(dir_.Path("Orlent vaxis/rpa/miniconda3")));
  EXPECT_EQ(ReadFile(cfg_.DownloadPath + "/conda.yaml"), kBaseDeps);
  EXPECT_TRUE(fs::is_directory(baseEnv()));
  // The base env holds what the configuration asked for.
  Result<DependencyMap> deps =
      EnvCmd().GetBaseMicromambaEnvDeps("txn-check", cfg_.InstallationPath, {});
  ASSERT_THAT(deps, IsOk());
  EXPECT_THAT(*deps, Contains(Pair("requests", "2.31")));

  cap_.Clear();
  EXPECT_THAT(manager(cfg_)->Install("txn-2"), IsOk());

  EXPECT_TRUE(cap_.Contains("Already installed expected version: \"" + installedVersion_ + "\""));
  EXPECT_TRUE(cap_.Contains("base env is the same, no need to update"));
  EXPECT_FALSE(cap_.Contains("executing command")) << "no micromamba run the second time";
  EXPECT_EQ(server_.Hits("/micromamba/latest.tar.bz2"), 1);
}

TEST_F(InstallStandinTest, AnotherConfiguredVersionReplacesTheInstallation) {
  ASSERT_THAT(manager(cfg_)->Install("txn-1"), IsOk());
  dir_.Write("Orlent vaxis/rpa/mm/left-over", "from the old installation");
  config::Conda next = cfg_;
  next.Version = "99.0.0";

  ErrorPtr err = manager(next)->Install("txn-up");

  ASSERT_THAT(err, IsOk());
  EXPECT_TRUE(cap_.Contains("Installed version: \"" + installedVersion_ +
                            "\", expected version: \"99.0.0\""));
  EXPECT_TRUE(cap_.Contains("Successfully installed micromamba with version: \"99.0.0\""));
  EXPECT_EQ(server_.Hits("/micromamba/latest.tar.bz2"), 2);
  EXPECT_FALSE(fs::exists(dir_.Path("Orlent vaxis/rpa/mm/left-over")));
  EXPECT_TRUE(fs::exists(exe()));
  EXPECT_TRUE(fs::is_directory(baseEnv())) << "the base env is built anew in the new folder";
}

// One wrong digit in installerHashSum: the upgrade fails before anything installed is touched,
// naming both digests, and the old version still runs in its base env.
TEST_F(InstallStandinTest, WrongDigestDuringAnUpgradeLeavesTheOldVersionAndItsBaseEnv) {
  ASSERT_THAT(manager(cfg_)->Install("txn-1"), IsOk());
  config::Conda next = cfg_;
  next.Version = "99.0.0";
  std::string wrong = cfg_.InstallerHashSum;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  next.InstallerHashSum = wrong;

  ErrorPtr err = manager(next)->Install("txn-bad");

  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Text(), HasSubstr("message: failed to validate conda hash"));
  EXPECT_THAT(err->Text(), HasSubstr("digest is " + cfg_.InstallerHashSum +
                                     ", installerHashSum expects " + wrong));
  EXPECT_FALSE(fs::exists(archive()));
  EXPECT_FALSE(fs::exists(cfg_.InstallationPath + ".upgrade"));
  EXPECT_TRUE(cap_.HasLine({"txn-bad", "HashIsNotValid", "ErrChecksumInvalid"})) << cap_.Text();
  EXPECT_FALSE(cap_.HasLine({"txn-bad", "validating base env dependencies"}));
  Result<DependencyMap> deps =
      EnvCmd().GetBaseMicromambaEnvDeps("txn-check", cfg_.InstallationPath, {});
  ASSERT_THAT(deps, IsOk());
  EXPECT_THAT(*deps, Contains(Pair("requests", "2.31")));
  EXPECT_TRUE(fs::exists(baseEnv() + "/qrp-base-env.complete"));
}

// The new version is in place but its base env cannot be built: the old installation, its base
// env and the base deps file it was built from are put back.
TEST_F(InstallStandinTest, AnUpgradeWhoseBaseEnvFailsPutsTheOldInstallationBack) {
  ASSERT_THAT(manager(cfg_)->Install("txn-1"), IsOk());
  dir_.Write("Orlent vaxis/rpa/mm/from-the-old-installation", "1");
  config::Conda next = cfg_;
  next.Version = "99.0.0";
  next.BaseDependencies = Base64Encode(kBaseDeps + "  - fail-me=1.0\n");

  ErrorPtr err = manager(next)->Install("txn-up");

  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Text(), HasSubstr("failed to create base env"));
  EXPECT_TRUE(cap_.HasLine({"txn-up", "MicromambaUpgrade", "putting micromamba"})) << cap_.Text();
  EXPECT_TRUE(fs::exists(dir_.Path("Orlent vaxis/rpa/mm/from-the-old-installation")));
  EXPECT_TRUE(fs::exists(baseEnv() + "/qrp-base-env.complete"));
  EXPECT_EQ(ReadFile(cfg_.DownloadPath + "/conda.yaml"), kBaseDeps);
  for (const char* left : {".upgrade", ".previous", ".removing"}) {
    EXPECT_FALSE(fs::exists(cfg_.InstallationPath + left)) << left;
  }
  // The old configuration finds everything as it was.
  cap_.Clear();
  EXPECT_THAT(manager(cfg_)->Install("txn-again"), IsOk());
  EXPECT_TRUE(cap_.Contains("base env is the same, no need to update")) << cap_.Text();
}

TEST_F(InstallStandinTest, UninstallRemovesMicromambaAndSucceedsAgainWhenItIsGone) {
  ASSERT_THAT(manager(cfg_)->Install("txn-1"), IsOk());

  EXPECT_THAT(manager(cfg_)->Uninstall("RPA-Conda-Uninstall"), IsOk());
  EXPECT_TRUE(cap_.Contains("Removing micromamba (version: \"" + installedVersion_ + "\")"));
  EXPECT_FALSE(fs::exists(cfg_.InstallationPath));
  EXPECT_TRUE(fs::exists(cfg_.DownloadPath + "/conda.yaml")) << "the download folder stays";

  cap_.Clear();
  EXPECT_THAT(manager(cfg_)->Uninstall("RPA-Conda-Uninstall"), IsOk());
  EXPECT_TRUE(cap_.Contains("micromamba is not installed, skipping uninstall command"));
}

} // namespace
} // namespace qrp::conda
