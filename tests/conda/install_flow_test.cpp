// Install and Uninstall of the manager over fakes of the file services and of the install
// processor: which steps run for each installed/configured version pair, what each failure
// returns, logs and leaves on disk, and that the Miniconda removal runs beside the installation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "conda/conda.h"
#include "conda/install/install_cmd.h"
#include "files/checksum.h"
#include "support/error_matchers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::ErrorIs;
using ::qrp::testing::IsOk;
using ::qrp::testing::ServiceMessages;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Records the steps in the order they were asked for (from both install tasks).
class Steps {
public:
  void Add(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> Get() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    steps_.clear();
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

std::string readAll(checksum::Reader& in) {
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    Result<std::size_t> n = in.Read(buf);
    if (!n || *n == 0) {
      EXPECT_TRUE(n.has_value()) << n.error()->Text();
      return out;
    }
    out.append(buf.data(), *n);
  }
}

class FakeFiles final : public FilesService {
public:
  explicit FakeFiles(Steps& steps) : steps_(steps) {}
  ErrorPtr Download(const std::string& path, const std::string& url) override {
    steps_.Add("Download " + url);
    // Like the real download, a failure may leave a partial file behind.
    std::ofstream(path, std::ios::binary) << "archive bytes";
    if (afterDownload) {
      afterDownload();
    }
    return downloadError;
  }
  ErrorPtr ValidateSHA256Hash(checksum::Reader& file, const std::string& hash) override {
    steps_.Add("ValidateSHA256Hash " + hash);
    hashed = readAll(file);
    if (afterHash) {
      afterHash();
    }
    return hashError;
  }
  ErrorPtr downloadError, hashError;
  // What the digest was computed over, and what happens once it was.
  std::string hashed;
  std::function<void()> afterDownload, afterHash;

private:
  Steps& steps_;
};

class FakeInstall final : public InstallProcessor {
public:
  explicit FakeInstall(Steps& steps) : steps_(steps) {}
  Result<std::string> GetCurrentBaseDepsEncoded(const std::string&) override {
    ADD_FAILURE() << "the base env is not looked at in these tests";
    return Fail(NewError("unexpected"));
  }
  // The executable in an upgrade's staging folder is the extracted one; the one an upgrade
  // moved aside is the one installed before.
  Result<std::string> GetMicromambaVersion(std::string_view,
                                           const std::string& executablePath) override {
    steps_.Add("GetMicromambaVersion " + executablePath);
    versionAsked();
    if (executablePath.find(".upgrade/") != std::string::npos) {
      return extractedError ? Result<std::string>(Fail(extractedError)) : extractedVersion;
    }
    if (executablePath.find(".previous/") != std::string::npos) {
      return previous;
    }
    if (versionError) {
      return Fail(versionError);
    }
    return installed;
  }
  ErrorPtr InstallMicromamba(std::string_view transaction, files::HeldFile& archive,
                             const std::string& installationPath) override {
    steps_.Add("InstallMicromamba " + std::string(transaction) + " " + archive.Path() + " " +
               installationPath);
    extracted = readAll(archive);
    if (!installError) {
      std::filesystem::create_directories(installationPath);
      if (installationPath.ends_with(".upgrade")) {
        previous = installed;
        return nullptr;
      }
      // From now on the version query asks the new executable.
      installed = extractedVersion;
      versionError = extractedError;
    }
    return installError;
  }
  ErrorPtr UninstallMicromamba(const config::Conda& cfg) override {
    steps_.Add("UninstallMicromamba " + cfg.InstallationPath);
    return uninstallError;
  }
  ErrorPtr UninstallMiniConda(const config::Conda& cfg) override {
    if (waitForVersionQuery) {
      // Seen only when the installation task runs at the same time as this one.
      std::unique_lock lock(mutex_);
      sawVersionQuery = cv_.wait_for(lock, std::chrono::seconds(5), [&] { return asked_; });
    }
    steps_.Add("UninstallMiniConda " + cfg.InstallationPath);
    return minicondaError;
  }
  ErrorPtr WriteBaseEnvDependencies(std::string_view, const std::string&,
                                    std::string_view) override {
    ADD_FAILURE() << "the base env is not looked at in these tests";
    return nullptr;
  }

  std::string installed;
  std::string previous;  // what an upgrade moved aside
  std::string extracted; // what the extraction read
  ErrorPtr versionError, installError, uninstallError, minicondaError;
  // What the executable that InstallMicromamba leaves answers.
  std::string extractedVersion = "1.5.8";
  ErrorPtr extractedError;
  bool waitForVersionQuery = false;
  bool sawVersionQuery = false;

private:
  void versionAsked() {
    std::lock_guard lock(mutex_);
    asked_ = true;
    cv_.notify_all();
  }
  Steps& steps_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool asked_ = false;
};

class InstallFlowTest : public ::testing::Test {
protected:
  InstallFlowTest() {
    cfg_.Version = "1.5.8";
    cfg_.DownloadPath = dir_.Path("dl");
    cfg_.DownloadURL = "http://127.0.0.1:1/micromamba.tar.bz2";
    cfg_.InstallerHashSum = "abc123";
    cfg_.InstallationPath = dir_.Path("tools/mm");
    cfg_.Executor.CondaFileName = "conda.yaml";
    std::filesystem::create_directories(cfg_.DownloadPath);
    std::filesystem::create_directories(cfg_.InstallationPath);
  }

  std::shared_ptr<Conda> manager(Options options = {}) {
    options.shell = ShellKind::Posix;
    return New(cfg_, files_, nullptr, nullptr, install_, nullptr, options);
  }
  // A fresh start for the next case of a table.
  void reset() {
    steps_.Clear();
    files_ = std::make_shared<FakeFiles>(steps_);
    install_ = std::make_shared<FakeInstall>(steps_);
    cap_.Clear();
    std::filesystem::remove(archive());
    std::filesystem::remove_all(cfg_.InstallationPath);
    std::filesystem::create_directories(cfg_.InstallationPath);
  }
  std::string archive() const { return cfg_.DownloadPath + "/micromamba.tar.bz2"; }
  std::string exe() const { return cfg_.InstallationPath + "/micromamba"; }
  std::string staging() const { return cfg_.InstallationPath + ".upgrade"; }
  std::string previous() const { return cfg_.InstallationPath + ".previous"; }
  // The steps of the installation task (the Miniconda removal runs beside it).
  std::vector<std::string> installSteps() const {
    std::vector<std::string> out;
    for (auto& s : steps_.Get()) {
      if (s.rfind("UninstallMiniConda", 0) != 0) {
        out.push_back(s);
      }
    }
    return out;
  }

  qrp::testing::TempDir dir_;
  config::Conda cfg_;
  Steps steps_;
  std::shared_ptr<FakeFiles> files_ = std::make_shared<FakeFiles>(steps_);
  std::shared_ptr<FakeInstall> install_ = std::make_shared<FakeInstall>(steps_);
  qrp::testing::LogCapture cap_{log::LevelDebug};
};

struct VersionCase {
  const char* name;
  std::optional<std::string> installed; // nullopt: no executable; "broken": it does not run
  std::string configured;
  bool replaces;  // the old installation is removed first
  bool downloads; // download, check, extract
  bool stages;    // extracted beside the installation, swapped in, the old one deleted last
  std::vector<std::string> lines;
};

TEST_F(InstallFlowTest, EachVersionPairDoesItsWorkAndThenLooksAtTheBaseEnv) {
  const std::vector<VersionCase> cases = {
      {"not installed",
       std::nullopt,
       "1.5.8",
       false,
       true,
       false,
       {"Downloading new micromamba installer", "Validation of micromamba hash",
        "Installing new micromamba", "Successfully installed micromamba with version: \"1.5.8\""}},
      {"same version",
       "1.5.8",
       "1.5.8",
       false,
       false,
       false,
       {"Already installed expected version: \"1.5.8\""}},
      {"other version",
       "1.5.6",
       "1.5.8",
       false,
       true,
       true,
       {"Installed version: \"1.5.6\", expected version: \"1.5.8\"",
        "Downloading new micromamba installer", "micromamba (version: \"1.5.6\") was moved to",
        "Successfully installed micromamba with version: \"1.5.8\"",
        "micromamba (version: \"1.5.6\") was deleted"}},
      {"nothing installed, nothing configured",
       std::nullopt,
       "",
       false,
       false,
       false,
       {"Already installed expected version: \"\""}},
      // A truncated or damaged executable is removed with its installation and installed anew.
      {"broken executable",
       "broken",
       "1.5.8",
       true,
       true,
       false,
       {"the micromamba installation that did not work was deleted",
        "Successfully installed micromamba with version: \"1.5.8\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const bool broken = c.installed == "broken";
    install_->installed = broken ? "" : c.installed.value_or("");
    install_->versionError = broken        ? NewError("exec format error")
                             : c.installed ? nullptr
                                           : errMicromambaNotInstalled();
    cfg_.Version = c.configured;

    EXPECT_THAT(manager()->Install("txn-1"), IsOk());

    std::vector<std::string> expected = {"GetMicromambaVersion " + exe()};
    if (c.replaces) {
      expected.push_back("UninstallMicromamba " + cfg_.InstallationPath);
    }
    const std::string target = c.stages ? staging() : cfg_.InstallationPath;
    if (c.downloads) {
      expected.push_back("Download " + cfg_.DownloadURL);
      expected.push_back("ValidateSHA256Hash abc123");
      expected.push_back("InstallMicromamba txn-1 " + archive() + " " + target);
      expected.push_back("GetMicromambaVersion " + target + "/micromamba"); // it must run
    }
    if (c.stages) {
      expected.push_back("GetMicromambaVersion " + previous() + "/micromamba");
    }
    EXPECT_THAT(installSteps(), ElementsAreArray(expected));
    EXPECT_FALSE(std::filesystem::exists(staging()));
    EXPECT_FALSE(std::filesystem::exists(previous()));
    EXPECT_TRUE(std::filesystem::is_directory(cfg_.InstallationPath));
    EXPECT_FALSE(std::filesystem::exists(archive())) << "the archive is deleted after extraction";
    for (const auto& line : c.lines) {
      EXPECT_TRUE(cap_.HasLine({"txn-1", line})) << line << "\n" << cap_.Text();
    }
    EXPECT_EQ(cap_.HasLine({"txn-1", "does not work, removing the installation and installing "
                                     "afresh"}),
              broken);
    EXPECT_TRUE(cap_.HasLine({"txn-1", "validating base env dependencies"}));
    EXPECT_TRUE(cap_.HasLine({"empty BaseDependencies from config, skipping update"}));
  }
}

struct FailureCase {
  const char* name;
  std::function<void(FakeFiles&, FakeInstall&, ErrorPtr cause)> arrange;
  std::vector<std::string> messages; // of the returned error, outermost first
  std::vector<std::string> errorLines;
  bool archiveLeft;
  std::string lastStep;
};

TEST_F(InstallFlowTest, EachFailureStopsTheInstallationWhereItHappened) {
  const std::vector<FailureCase> cases = {
      {"download fails",
       [](FakeFiles& f, FakeInstall& i, ErrorPtr cause) {
         i.versionError = errMicromambaNotInstalled();
         f.downloadError = std::move(cause);
       },
       {"MicromambaError: failed to download micrommaba installer"},
       {"MicromambaDownload"},
       true,
       "Download"},
      {"digest differs",
       [](FakeFiles& f, FakeInstall& i, ErrorPtr cause) {
         i.versionError = errMicromambaNotInstalled();
         f.hashError = std::move(cause);
       },
       {"MicromambaError: failed to validate conda hash"},
       {"HashIsNotValid"},
       false,
       "ValidateSHA256Hash"},
      {"extraction fails",
       [](FakeFiles&, FakeInstall& i, ErrorPtr cause) {
         i.versionError = errMicromambaNotInstalled();
         i.installError =
             NewServiceError("MicromambaError", "failed to install micromamba", std::move(cause));
       },
       {"MicromambaError: failed to install micromamba",
        "MicromambaError: failed to install micromamba"},
       {"MicromambaExtraction"},
       false,
       "InstallMicromamba"},
      {"the extracted executable does not run",
       [](FakeFiles&, FakeInstall& i, ErrorPtr cause) {
         i.versionError = errMicromambaNotInstalled();
         i.extractedError = std::move(cause);
       },
       {"MicromambaError: failed to install micromamba"},
       {"MicromambaExtraction"},
       false,
       "GetMicromambaVersion"},
      {"a broken executable cannot be removed",
       [](FakeFiles&, FakeInstall& i, ErrorPtr cause) {
         i.versionError = NewError("exec format error");
         i.uninstallError =
             NewServiceError("MicromambaError", "failed to uninstall micromamba", std::move(cause));
       },
       {"MicromambaError: failed to uninstall micromamba",
        "MicromambaError: failed to uninstall micromamba"},
       {"UninstallMicromamba"},
       false,
       "UninstallMicromamba"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const ErrorPtr cause = NewError("boom");
    c.arrange(*files_, *install_, cause);

    ErrorPtr err = manager()->Install("txn-2");

    ASSERT_NE(err, nullptr);
    EXPECT_THAT(ServiceMessages(err), ElementsAreArray(c.messages));
    EXPECT_THAT(err, ErrorIs(cause));
    for (const auto& code : c.errorLines) {
      EXPECT_TRUE(cap_.HasLine({"txn-2", code, "boom"})) << code << "\n" << cap_.Text();
    }
    EXPECT_EQ(std::filesystem::exists(archive()), c.archiveLeft);
    ASSERT_FALSE(installSteps().empty());
    EXPECT_THAT(installSteps().back(), HasSubstr(c.lastStep));
    EXPECT_FALSE(cap_.HasLine({"validating base env dependencies"}))
        << "the base env is not looked at after a failure";
  }
}

// During an upgrade nothing of the installed version is touched until the new one runs beside
// it: whatever fails before, the old installation (its environments included) is where it was.
TEST_F(InstallFlowTest, AFailedUpgradeLeavesTheInstalledVersionWhereItWas) {
  struct Case {
    const char* name;
    std::function<void(FakeFiles&, FakeInstall&)> arrange;
    std::string message;
    std::string detail; // in the error's text
  };
  const std::vector<Case> cases = {
      {"download fails",
       [](FakeFiles& f, FakeInstall&) { f.downloadError = NewError("connection refused"); },
       "failed to download micrommaba installer", "connection refused"},
      // One wrong digit in installerHashSum: the error names what was expected and what came.
      {"digest differs",
       [](FakeFiles& f, FakeInstall&) { f.hashError = checksum::ErrChecksumInvalid; },
       "failed to validate conda hash",
       // SHA-256 of "archive bytes", what the fake download wrote.
       "the archive's SHA-256 digest is "
       "cc9c340301ad4ba5e54aa24b442ff938d1ed84f7f32c4c5a73773c58af37bd1b, installerHashSum "
       "expects abc123: ErrChecksumInvalid"},
      {"extraction fails",
       [](FakeFiles&, FakeInstall& i) { i.installError = NewError("disk full"); },
       "failed to install micromamba", "disk full"},
      {"the new executable does not run",
       [](FakeFiles&, FakeInstall& i) { i.extractedError = NewError("exec format error"); },
       "failed to install micromamba", "exec format error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    install_->installed = "1.5.6";
    const std::string marker = dir_.Write("tools/mm/envs/base-rpa-env/qrp-base-env.complete", "1");
    c.arrange(*files_, *install_);

    ErrorPtr err = manager()->Install("txn-up");

    ASSERT_NE(err, nullptr);
    EXPECT_THAT(ServiceMessages(err), ::testing::Contains("MicromambaError: " + c.message));
    EXPECT_THAT(err->Text(), HasSubstr(c.detail));
    EXPECT_TRUE(std::filesystem::exists(marker)) << "the old base env is still there";
    EXPECT_FALSE(std::filesystem::exists(staging()));
    EXPECT_FALSE(std::filesystem::exists(previous()));
    for (const auto& step : installSteps()) {
      EXPECT_THAT(step, ::testing::Not(HasSubstr("UninstallMicromamba")));
      EXPECT_THAT(step, ::testing::Not(HasSubstr("InstallMicromamba txn-up " + archive() + " " +
                                                 cfg_.InstallationPath + "\n")));
    }
    EXPECT_TRUE(cap_.HasLine({"txn-up", "micromamba (version: \"1.5.6\") stays installed"}))
        << cap_.Text();
  }
}

// What an upgrade that was cut short left is repaired by the next install: an unfinished
// staging folder goes; the installation moved aside is put back unless the new one was
// complete (the configured version in place with its base env), in which case it is deleted.
TEST_F(InstallFlowTest, AnInterruptedUpgradeIsRepairedByTheNextInstall) {
  struct Case {
    const char* name;
    bool staged, previous, current;
    std::string installed; // what the executable in place reports
    std::string keptFile;  // which installation is in place afterwards
    std::string line;
    bool depsFileRemoved;
  };
  const std::vector<Case> cases = {
      {"killed while staging", true, false, true, "1.5.8", "current",
       "left by an interrupted upgrade", false},
      {"killed between the two renames", false, true, false, "1.5.8", "old",
       "putting " + cfg_.InstallationPath + ".previous back", false},
      {"killed before the new version was complete", false, true, true, "1.5.6", "",
       "putting " + cfg_.InstallationPath + ".previous back", true},
      {"killed after the new version was complete", false, true, true, "1.5.8", "current",
       "an interrupted upgrade to \"1.5.8\" was complete", false},
  };
  namespace fs = std::filesystem;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const std::string depsFile = dir_.Write("dl/conda.yaml", "deps the new base env was made of");
    if (c.staged) {
      dir_.Write("tools/mm.upgrade/micromamba.partial", "half");
    }
    if (c.previous) {
      dir_.Write("tools/mm.previous/old", "the old installation");
    }
    if (c.current) {
      dir_.Write("tools/mm/current", "the installation in place");
    } else {
      fs::remove_all(cfg_.InstallationPath);
    }
    install_->installed = c.installed;

    EXPECT_THAT(manager()->Install("txn-heal"), IsOk());

    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(previous()));
    EXPECT_FALSE(fs::exists(cfg_.InstallationPath + ".removing"));
    if (!c.keptFile.empty()) {
      EXPECT_TRUE(fs::exists(cfg_.InstallationPath + "/" + c.keptFile));
    }
    EXPECT_TRUE(cap_.HasLine({"txn-heal", c.line})) << cap_.Text();
    EXPECT_EQ(!fs::exists(depsFile), c.depsFileRemoved);
  }
}

// The digest and the extraction read one open file: another file put at the archive's name
// once the digest was read is not what is extracted, and a link put there before is not
// followed at all.
TEST_F(InstallFlowTest, TheArchiveIsCheckedAndExtractedFromOneOpenFile) {
  const std::string other = dir_.Write("other.tar.bz2", "another file");
  struct Case {
    const char* name;
    std::function<void(FakeFiles&)> arrange;
    bool installs;
  };
  // These run on the installation's own thread, so they report instead of throwing. Windows
  // refuses the rename while the archive is held, which keeps the archive as it was too.
  std::vector<Case> cases = {
      {"replaced after the digest",
       [&](FakeFiles& f) {
         f.afterHash = [&] {
           std::error_code ec;
           std::filesystem::copy_file(other, archive() + ".new", ec);
           EXPECT_FALSE(ec) << ec.message();
           std::filesystem::rename(archive() + ".new", archive(), ec);
         };
       },
       true},
  };
  // Making a link needs a privilege on Windows.
  if (HostShellKind() == ShellKind::Posix) {
    cases.push_back({"a link in the archive's place",
                     [&](FakeFiles& f) {
                       f.afterDownload = [&] {
                         std::error_code ec;
                         std::filesystem::remove(archive(), ec);
                         std::filesystem::create_symlink(other, archive(), ec);
                         EXPECT_FALSE(ec) << ec.message();
                       };
                     },
                     false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    install_->versionError = errMicromambaNotInstalled();
    c.arrange(*files_);

    ErrorPtr err = manager()->Install("txn-1");
    if (c.installs) {
      EXPECT_THAT(err, IsOk());
      EXPECT_EQ(files_->hashed, "archive bytes");
      EXPECT_EQ(install_->extracted, "archive bytes") << "the file put in its place was extracted";
    } else {
      EXPECT_THAT(ServiceMessages(err),
                  ElementsAre("MicromambaError: failed to validate conda hash"));
      EXPECT_EQ(files_->hashed, "");
      EXPECT_EQ(install_->extracted, "");
      EXPECT_EQ(installSteps().back(), "Download " + cfg_.DownloadURL);
    }
    EXPECT_TRUE(std::filesystem::exists(other));
  }
}

// 2.0.0 to 2.0.2 cannot run from cmd or sh: such a configuration is refused before the old
// installation or Miniconda is touched and before anything is downloaded. Its neighbours pass.
TEST_F(InstallFlowTest, UnusableVersionsAreRefusedBeforeAnythingIsTouched) {
  struct Case {
    std::string configured;
    bool refused;
  };
  const Case cases[] = {{"2.0.0", true},    {"2.0.1", true},   {"2.0.2", true},
                        {"2.0.2rc1", true}, {"1.5.12", false}, {"1.4.0", false},
                        {"2.0.3", false},   {"2.8.1", false},  {"2.0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    reset();
    install_->installed = "1.5.8";
    install_->extractedVersion = c.configured;
    cfg_.Version = c.configured;
    // An old Miniconda beside the installation would be removed by an install that goes ahead.
    dir_.Write("tools/miniconda3/Scripts/activate.bat", "");

    ErrorPtr err = manager()->Install("txn-v");

    if (!c.refused) {
      EXPECT_THAT(err, IsOk());
      EXPECT_FALSE(steps_.Get().empty());
      continue;
    }
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Text(), "code: MicromambaError, message: unsupported micromamba version, "
                           "error: micromamba " +
                               c.configured +
                               " cannot run from cmd or sh; the supported versions are 1.4.0 to "
                               "1.5.x and 2.0.3 or later");
    EXPECT_TRUE(steps_.Get().empty()) << "nothing asked, removed or downloaded";
    EXPECT_TRUE(cap_.HasLine({"txn-v", "MicromambaVersion", c.configured})) << cap_.Text();
  }
}

TEST_F(InstallFlowTest, MinicondaRemovalRunsBesideTheInstallationAndItsFailureIsOnlyLogged) {
  install_->installed = "1.5.8";
  install_->waitForVersionQuery = true;
  install_->minicondaError =
      NewServiceError("CondaError", "failed to uninstall conda", NewError("exit status 1"));

  EXPECT_THAT(manager()->Install("txn-3"), IsOk());

  EXPECT_TRUE(install_->sawVersionQuery) << "the two tasks did not run at the same time";
  EXPECT_THAT(steps_.Get(), ::testing::Contains("UninstallMiniConda " + cfg_.InstallationPath));
  EXPECT_TRUE(cap_.HasLine({"txn-3", "MinicondaUninstallation",
                            "code: CondaError, message: failed to uninstall conda, error: exit "
                            "status 1"}));
}

TEST_F(InstallFlowTest, UninstallRemovesOnlyAnInstalledMicromamba) {
  struct Case {
    const char* name;
    std::optional<std::string> installed;
    ErrorPtr versionError;
    std::vector<std::string> steps;
    std::string line;
    bool fails;
  };
  const ErrorPtr boom = NewError("boom");
  const std::vector<Case> cases = {
      {"not installed",
       std::nullopt,
       errMicromambaNotInstalled(),
       {"GetMicromambaVersion"},
       "micromamba is not installed, skipping uninstall command",
       false},
      {"installed",
       "1.5.8",
       nullptr,
       {"GetMicromambaVersion", "UninstallMicromamba"},
       "Removing micromamba (version: \"1.5.8\")",
       false},
      // An executable that does not run is removed anyway.
      {"version query fails",
       std::nullopt,
       boom,
       {"GetMicromambaVersion", "UninstallMicromamba"},
       "does not work, removing the installation anyway",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    install_->installed = c.installed.value_or("");
    install_->versionError = c.versionError;

    ErrorPtr err = manager()->Uninstall("RPA-Conda-Uninstall");

    EXPECT_EQ(err != nullptr, c.fails);
    std::vector<std::string> names;
    for (const auto& s : steps_.Get()) {
      names.push_back(s.substr(0, s.find(' ')));
    }
    EXPECT_THAT(names, ElementsAreArray(c.steps));
    EXPECT_TRUE(cap_.HasLine({"RPA-Conda-Uninstall", c.line}));
  }
}

// An upgrade's folders beside the installation are part of it: an uninstall removes them,
// whether micromamba is installed or not.
TEST_F(InstallFlowTest, UninstallAlsoRemovesWhatAnInterruptedUpgradeLeft) {
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "installed" : "not installed");
    reset();
    install_->installed = installed ? "1.5.8" : "";
    install_->versionError = installed ? nullptr : errMicromambaNotInstalled();
    dir_.Write("tools/mm.upgrade/micromamba.partial", "half");
    dir_.Write("tools/mm.previous/envs/base-rpa-env/qrp-base-env.complete", "1");

    EXPECT_THAT(manager()->Uninstall("RPA-Conda-Uninstall"), IsOk());

    EXPECT_FALSE(std::filesystem::exists(staging()));
    EXPECT_FALSE(std::filesystem::exists(previous()));
    EXPECT_TRUE(cap_.HasLine({"RPA-Conda-Uninstall", "left by an interrupted removal or upgrade"}));
  }
}

TEST_F(InstallFlowTest, FailedRemovalIsReturnedUnchangedAndPrintedOnlyInTheUninstallMode) {
  for (bool uninstallMode : {false, true}) {
    SCOPED_TRACE(uninstallMode ? "uninstall mode" : "serving a request");
    reset();
    install_->installed = "1.5.8";
    install_->uninstallError = NewServiceError("MicromambaError", "failed to uninstall micromamba",
                                               NewError("unlinkat /x: Permission denied"));

    ::testing::internal::CaptureStdout();
    ErrorPtr err = manager({.printRemovalErrors = uninstallMode})->Uninstall("txn-4");
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(err, install_->uninstallError);
    EXPECT_TRUE(cap_.HasLine({"txn-4", "Error deleting Micromamba directory: unlinkat /x: "
                                       "Permission denied"}));
    if (uninstallMode) {
      EXPECT_EQ(out, "Error deleting Micromamba directory: unlinkat /x: Permission denied\n");
    } else {
      EXPECT_THAT(out, IsEmpty()) << "standard output carries only the response";
    }
  }
}

} // namespace
} // namespace qrp::conda
