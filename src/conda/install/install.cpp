// Install and Uninstall of the manager: bring micromamba to the configured version (download,
// SHA-256 check, extraction) while an old Miniconda beside it is removed, then bring the base
// environment in step; or remove micromamba. Both hold the environment lock exclusive.
//
// An upgrade replaces the installed version only once the new one is there and runs, and keeps
// the old installation (its base env included) until the new one has its base env as well: a
// failed download, digest, extraction or base env leaves the old version running bots
// (upgrade.h).
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/read_file.h"
#include "conda/conda.h"
#include "conda/fs/install_fs.h"
#include "conda/install/install_cmd.h"
#include "conda/install/kill_point.h"
#include "conda/install/micromamba_version.h"
#include "conda/install/upgrade.h"
#include "conda/lock/env_lock.h"
#include "files/checksum.h"
#include "files/held_file.h"
#include "log/log.h"

namespace qrp::conda {

namespace {

ErrorPtr micromambaError(std::string message, ErrorPtr cause) {
  return NewServiceError(std::string(kMicromambaErrorCode), std::move(message), std::move(cause));
}

// Runs fn on its own thread; joined on destruction. When no thread can be started, fn runs at
// once on the calling thread, so the work is done either way.
class Task {
public:
  template <class F> explicit Task(F fn) {
    try {
      thread_ = std::thread(fn);
    } catch (const std::system_error&) {
      fn();
    }
  }
  ~Task() { join(); }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

private:
  std::thread thread_;
};

// What failed to be removed: the OS error below the removal's own service error.
ErrorPtr removalCause(const ErrorPtr& err) {
  if (auto service = std::dynamic_pointer_cast<const ServiceError>(err);
      service && service->Cause()) {
    return service->Cause();
  }
  return err;
}

// The removal failure line goes to the log; in the command-line uninstall mode, where standard
// output carries no protocol response, also to standard output.
void reportRemovalFailure(const Options& options, std::string_view transaction,
                          const ErrorPtr& err) {
  const ErrorPtr cause = removalCause(err);
  log::PluginLog().Error(transaction, "UninstallMicromamba",
                         "Error deleting Micromamba directory: %v", cause);
  if (options.printRemovalErrors) {
    const std::string line = Sprintf("Error deleting Micromamba directory: %v\n", cause);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

// Install and uninstall have no time limit of their own: they wait until the lock is free.
Result<EnvLock> lockExclusive(const Options& options, std::string_view transaction,
                              const std::string& installationPath) {
  return LockEnvironments(Context(), transaction, options.shell, installationPath,
                          LockMode::Exclusive);
}

// What a removal or an upgrade cut short left beside the installation: the folder a removal
// moved aside, an upgrade's staging folder and the installation an upgrade kept.
ErrorPtr removeLeftovers(const Options& options, std::string_view transaction,
                         const std::string& installationPath) {
  if (installationPath.empty()) {
    return nullptr;
  }
  for (const std::string& folder : {RemovalFolder(options.shell, installationPath),
                                    StagingFolder(options.shell, installationPath),
                                    PreviousFolder(options.shell, installationPath)}) {
    const Result<bool> exists = installfs::Exists(folder);
    if (!exists || !*exists) {
      continue;
    }
    log::PluginLog().Info(transaction, "removing %s, left by an interrupted removal or upgrade",
                          folder);
    if (ErrorPtr err = installfs::RemoveTree(folder)) {
      reportRemovalFailure(options, transaction, err);
      return micromambaError("failed to uninstall micromamba", err);
    }
  }
  return nullptr;
}

// A digest mismatch names both digests: which archive was delivered tells a wrong
// installerHashSum from a wrong download. The archive is read once more for it.
ErrorPtr namedDigestMismatch(files::HeldFile& archive, const std::string& expected, ErrorPtr err) {
  if (!IsError(err, checksum::ErrChecksumInvalid) || archive.Rewind()) {
    return err;
  }
  const Result<const checksum::Service*> sha256 = checksum::GetService(checksum::SHA256);
  if (!sha256) {
    return err;
  }
  const Result<std::string> actual = (*sha256)->Calculate(archive);
  if (!actual) {
    return err;
  }
  return Errorf("the archive's SHA-256 digest is %s, installerHashSum expects %s: %w", *actual,
                expected, err);
}

// Checks the archive's digest and extracts micromamba from it, both through the one handle
// opened here (and closed again before the caller deletes the archive). The archive is opened
// as itself: a link or anything but a plain file in its place fails the digest check.
ErrorPtr checkAndExtract(FilesService& files, InstallProcessor& installer, const config::Conda& cfg,
                         std::string_view transaction, const std::string& archivePath,
                         const std::string& installationPath) {
  auto& log = log::PluginLog();
  log.Info(transaction, "Validation of micromamba hash");
  Result<files::HeldFile> archive = files::HeldFile::Open(archivePath);
  ErrorPtr err =
      archive ? files.ValidateSHA256Hash(*archive, cfg.InstallerHashSum) : archive.error();
  if (err && archive) {
    err = namedDigestMismatch(*archive, cfg.InstallerHashSum, err);
  }
  if (err) {
    log.Error(transaction, "HashIsNotValid", "%s", err->Text());
    return micromambaError("failed to validate conda hash", err);
  }
  log.Info(transaction, "Installing new micromamba");
  err = archive->Rewind();
  if (!err) {
    err = installer.InstallMicromamba(transaction, *archive, installationPath);
  }
  if (err) {
    log.Error(transaction, "MicromambaExtraction", "%s", err->Text());
    return micromambaError("failed to install micromamba", err);
  }
  return nullptr;
}

// The version the executable of an installation folder reports, or "" when it does not.
std::string versionIn(const Conda& conda, std::string_view transaction, const std::string& folder) {
  Result<std::string> version = conda.installProcessor()->GetMicromambaVersion(
      transaction, ExecutablePath(conda.options().shell, folder));
  return version ? std::move(*version) : std::string();
}

// Whether the installation in place is what an upgrade meant to leave: the configured version,
// and its base env complete when one is configured.
bool upgradeComplete(const Conda& conda, std::string_view transaction) {
  const config::Conda& cfg = conda.cfg();
  const Result<bool> present = installfs::Exists(cfg.InstallationPath);
  if (!present || !*present || cfg.Version.empty() ||
      versionIn(conda, transaction, cfg.InstallationPath) != cfg.Version) {
    return false;
  }
  if (cfg.BaseDependencies.empty()) {
    return true;
  }
  const Result<bool> marker =
      installfs::Exists(BaseEnvMarkerPath(conda.options().shell, cfg.InstallationPath));
  return marker && *marker;
}

// An upgrade that was cut short: its staging folder goes; a previous installation is deleted
// when the new one was complete, and put back otherwise (the new one then goes). The base deps
// file may already describe the new base env: it goes too, so the base env put back is checked
// against the configuration as one of unknown origin (rebuilt when one is configured).
ErrorPtr recoverInterruptedUpgrade(const Conda& conda, std::string_view transaction) {
  auto& log = log::PluginLog();
  const ShellKind shell = conda.options().shell;
  const config::Conda& cfg = conda.cfg();
  const Result<UpgradeLeftovers> found = FindUpgradeLeftovers(shell, cfg.InstallationPath);
  if (!found) {
    return micromambaError("failed to install micromamba", found.error());
  }
  if (found->staging) {
    const std::string staging = StagingFolder(shell, cfg.InstallationPath);
    log.Info(transaction, "removing %s, left by an interrupted upgrade", staging);
    if (ErrorPtr err = installfs::RemoveTree(staging)) {
      return micromambaError("failed to install micromamba", err);
    }
  }
  if (!found->previous) {
    return nullptr;
  }
  const std::string previous = PreviousFolder(shell, cfg.InstallationPath);
  if (upgradeComplete(conda, transaction)) {
    log.Info(transaction, "an interrupted upgrade to %q was complete, deleting %s", cfg.Version,
             previous);
    if (ErrorPtr err = DiscardPreviousInstallation(shell, cfg.InstallationPath)) {
      return micromambaError("failed to uninstall micromamba", err);
    }
    return nullptr;
  }
  log.Warn(transaction, "an upgrade was interrupted before it was complete, putting %s back",
           previous);
  // Without a new installation in place the upgrade ended before its base env step.
  const Result<bool> newInPlace = installfs::Exists(cfg.InstallationPath);
  if (ErrorPtr err = RestorePreviousInstallation(shell, cfg.InstallationPath)) {
    log.Error(transaction, "MicromambaUpgrade", "Error putting the previous micromamba back: %v",
              err);
    return micromambaError("failed to install micromamba", err);
  }
  if (!newInPlace || *newInPlace) {
    installfs::RemoveFileQuietly(BaseDepsFilePath(shell, cfg));
  }
  return nullptr;
}

// After the base env step of an upgrade: the previous installation is deleted when it
// succeeded, and put back, with the base deps file it was built from, when it failed.
ErrorPtr finishUpgrade(const Conda& conda, std::string_view transaction, ErrorPtr result,
                       const Result<std::string>& depsBefore) {
  auto& log = log::PluginLog();
  const ShellKind shell = conda.options().shell;
  const config::Conda& cfg = conda.cfg();
  const std::string previousVersion =
      versionIn(conda, transaction, PreviousFolder(shell, cfg.InstallationPath));
  if (!result) {
    KillPoint(kKillBeforeUpgradeCommit);
    if (ErrorPtr err = DiscardPreviousInstallation(shell, cfg.InstallationPath)) {
      // The new version works; the next install or uninstall deletes what is left.
      log.Warn(transaction, "the previous micromamba (version: %q) could not be deleted: %v",
               previousVersion, err);
      return nullptr;
    }
    log.Info(transaction, "micromamba (version: %q) was deleted", previousVersion);
    return nullptr;
  }
  log.Error(transaction, "MicromambaUpgrade",
            "the upgrade to %q failed, putting micromamba (version: %q) and its environments back",
            cfg.Version, previousVersion);
  if (ErrorPtr err = RestorePreviousInstallation(shell, cfg.InstallationPath)) {
    log.Error(transaction, "MicromambaUpgrade", "Error putting the previous micromamba back: %v",
              err);
    return result;
  }
  const std::string depsFile = BaseDepsFilePath(shell, cfg);
  // Without the file it was built from, the base env put back is checked anew by the next install.
  if (!depsBefore || conda.installProcessor()->WriteBaseEnvDependencies(transaction, depsFile,
                                                                        *depsBefore) != nullptr) {
    installfs::RemoveFileQuietly(depsFile);
  }
  log.Info(transaction, "micromamba (version: %q) is installed again", previousVersion);
  return result;
}

} // namespace

ErrorPtr Conda::Install(std::string_view transaction) const {
  // Refused before anything is removed or downloaded: the installation in place still works.
  if (ErrorPtr err = CheckSupportedVersion(cfg_.Version)) {
    log::PluginLog().Error(transaction, "MicromambaVersion", "%v", err);
    return micromambaError("unsupported micromamba version", err);
  }
  // Both tasks and the base env work run inside the one exclusive hold: an upgrade removes the
  // folders that running bots use.
  Result<EnvLock> lock = lockExclusive(options_, transaction, cfg_.InstallationPath);
  if (!lock) {
    return micromambaError("failed to lock the environments", lock.error());
  }
  if (ErrorPtr err = recoverInterruptedUpgrade(*this, transaction)) {
    return err;
  }
  if (!cfg_.InstallationPath.empty()) {
    (void)installfs::RemoveTree(RemovalFolder(options_.shell, cfg_.InstallationPath));
  }
  // The base deps file the installed base env was built from, put back should an upgrade fail.
  const Result<std::string> depsBefore = ReadWholeFile(BaseDepsFilePath(options_.shell, cfg_));
  // Miniconda's folder lies beside the installation folder, so the two tasks never touch the
  // same files. Only the installation task reports an error.
  std::optional<ErrorPtr> installResult;
  {
    Task miniconda([this, transaction] { removeOldMiniconda(transaction); });
    Task micromamba([this, transaction, &installResult] {
      installResult = installOrUpgradeMicromamba(transaction);
    });
  }
  if (installResult && *installResult) {
    return *installResult;
  }
  // An upgrade has put the new version in place and keeps the old one until this is done.
  const Result<bool> upgrading =
      cfg_.InstallationPath.empty()
          ? Result<bool>(false)
          : installfs::Exists(PreviousFolder(options_.shell, cfg_.InstallationPath));
  ErrorPtr err;
  // Every install writes the cmd.exe hook scripts afresh (a repair of damaged ones included);
  // requests only call them.
  if (options_.shell == ShellKind::Windows) {
    if (ErrorPtr hookErr = writeCmdHook(transaction)) {
      log::PluginLog().Error(transaction, "MicromambaHook", "Error writing the cmd.exe hook: %v",
                             hookErr);
      err = micromambaError("failed to write the micromamba hook", hookErr);
    }
  }
  if (!err) {
    err = validateBaseEnv(transaction);
  }
  if (upgrading && *upgrading) {
    err = finishUpgrade(*this, transaction, err, depsBefore);
  }
  if (!err) {
    dropCachedBotEnvs(transaction);
  }
  return err;
}

void Conda::removeOldMiniconda(std::string_view transaction) const {
  if (ErrorPtr err = installProcessor_->UninstallMiniConda(cfg_)) {
    log::PluginLog().Error(transaction, "MinicondaUninstallation", "%s", err->Text());
  }
}

ErrorPtr Conda::installOrUpgradeMicromamba(std::string_view transaction) const {
  auto& log = log::PluginLog();
  std::string installed;
  bool broken = false;
  if (Result<std::string> version =
          installProcessor_->GetMicromambaVersion(transaction, activateFilePath_)) {
    installed = std::move(*version);
  } else if (!IsError(version.error(), errMicromambaNotInstalled())) {
    // An executable that cannot tell its version (truncated, damaged, not a program) is no
    // installation: left in place it would fail every later request, so it goes, and is
    // installed afresh.
    log.Error(transaction, "GetMicromambaVersion", "%s", version.error()->Text());
    log.Warn(transaction,
             "micromamba at %s does not work, removing the installation and "
             "installing afresh",
             activateFilePath_);
    broken = true;
  }

  if (!broken && installed == cfg_.Version) {
    log.Info(transaction, "Already installed expected version: %q", installed);
    return nullptr;
  }

  if (broken) {
    if (ErrorPtr err = installProcessor_->UninstallMicromamba(cfg_)) {
      reportRemovalFailure(options_, transaction, err);
      log.Error(transaction, "UninstallMicromamba", "%s", err->Text());
      return micromambaError("failed to uninstall micromamba", err);
    }
    log.Info(transaction, "the micromamba installation that did not work was deleted");
  }
  // A working installation of another version stays untouched until the new one is extracted
  // beside it and runs there.
  const bool upgrade = !broken && !installed.empty() && !cfg_.InstallationPath.empty();
  const std::string target =
      upgrade ? StagingFolder(options_.shell, cfg_.InstallationPath) : cfg_.InstallationPath;
  const auto dropStaging = [&] {
    if (upgrade) {
      (void)installfs::RemoveTree(target);
      log.Info(transaction, "micromamba (version: %q) stays installed", installed);
    }
  };
  if (upgrade) {
    log.Info(transaction, "Installed version: %q, expected version: %q", installed, cfg_.Version);
    if (ErrorPtr err = installfs::RemoveTree(target)) {
      log.Error(transaction, "MicromambaExtraction", "%s", err->Text());
      return micromambaError("failed to install micromamba", err);
    }
  }

  const std::string archivePath = ArchivePath(options_.shell, cfg_.DownloadPath);
  log.Info(transaction, "Downloading new micromamba installer");
  if (ErrorPtr err = files_->Download(archivePath, cfg_.DownloadURL)) {
    log.Error(transaction, "MicromambaDownload", "%s", err->Text());
    dropStaging();
    return micromambaError("failed to download micrommaba installer", err);
  }

  // The digest is checked and the archive extracted through one open file: a file put in the
  // archive's place once its digest was read is never what is extracted.
  ErrorPtr err =
      checkAndExtract(*files_, *installProcessor_, cfg_, transaction, archivePath, target);
  installfs::RemoveFileQuietly(archivePath);
  if (err) {
    dropStaging();
    return err;
  }
  // An install must not report success over an executable that does not run: every execute
  // would then fail. It is removed again, so the next install starts from "not installed".
  const std::string executable = ExecutablePath(options_.shell, target);
  Result<std::string> version = installProcessor_->GetMicromambaVersion(transaction, executable);
  if (!version) {
    log.Error(transaction, "MicromambaExtraction", "%s", version.error()->Text());
    installfs::RemoveFileQuietly(executable);
    dropStaging();
    return micromambaError("failed to install micromamba",
                           Errorf("the extracted micromamba does not run: %w", version.error()));
  }
  if (*version != cfg_.Version) {
    log.Warn(transaction, "the extracted micromamba reports version %q, expected %q", *version,
             cfg_.Version);
  }
  if (upgrade) {
    KillPoint(kKillAfterStagingUpgrade);
    if (ErrorPtr swapErr = SwapInStagedInstallation(options_.shell, cfg_.InstallationPath)) {
      log.Error(transaction, "UninstallMicromamba", "%s", swapErr->Text());
      log.Info(transaction, "micromamba (version: %q) stays installed", installed);
      return micromambaError("failed to uninstall micromamba", swapErr);
    }
    log.Info(transaction,
             "micromamba (version: %q) was moved to %s until the new version has its base env",
             installed, PreviousFolder(options_.shell, cfg_.InstallationPath));
  }
  log.Info(transaction, "Successfully installed micromamba with version: %q", cfg_.Version);
  return nullptr;
}

ErrorPtr Conda::Uninstall(std::string_view transaction) const {
  auto& log = log::PluginLog();
  Result<EnvLock> lock = lockExclusive(options_, transaction, cfg_.InstallationPath);
  if (!lock) {
    return micromambaError("failed to lock the environments", lock.error());
  }
  Result<std::string> version =
      installProcessor_->GetMicromambaVersion(transaction, activateFilePath_);
  if (!version) {
    if (IsError(version.error(), errMicromambaNotInstalled())) {
      log.Info(transaction, "micromamba is not installed, skipping uninstall command");
      return removeLeftovers(options_, transaction, cfg_.InstallationPath);
    }
    // An executable that does not run is still an installation to remove.
    log.Error(transaction, "GetMicromambaVersion", "%s", version.error()->Text());
    log.Warn(transaction, "micromamba at %s does not work, removing the installation anyway",
             activateFilePath_);
  } else {
    log.Info(transaction, "Removing micromamba (version: %q)", *version);
  }
  ErrorPtr err = installProcessor_->UninstallMicromamba(cfg_);
  if (err) {
    reportRemovalFailure(options_, transaction, err);
    return err;
  }
  return removeLeftovers(options_, transaction, cfg_.InstallationPath);
}

} // namespace qrp::conda
