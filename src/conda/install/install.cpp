// Install and Uninstall of the manager: bring micromamba to the configured version (download,
// SHA-256 check, extraction) while an old Miniconda beside it is removed, then bring the base
// environment in step; or remove micromamba. Both hold the environment lock exclusive.
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "conda/conda.h"
#include "conda/fs/install_fs.h"
#include "conda/install/install_cmd.h"
#include "conda/install/micromamba_version.h"
#include "conda/lock/env_lock.h"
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

// A removal cut short after the installation was moved aside leaves only that folder.
ErrorPtr removeLeftovers(const Options& options, std::string_view transaction,
                         const std::string& installationPath) {
  if (installationPath.empty()) {
    return nullptr;
  }
  const std::string aside = RemovalFolder(options.shell, installationPath);
  const Result<bool> exists = installfs::Exists(aside);
  if (!exists || !*exists) {
    return nullptr;
  }
  log::PluginLog().Info(transaction, "removing %s, left by an interrupted removal", aside);
  if (ErrorPtr err = installfs::RemoveTree(aside)) {
    reportRemovalFailure(options, transaction, err);
    return micromambaError("failed to uninstall micromamba", err);
  }
  return nullptr;
}

// Checks the archive's digest and extracts micromamba from it, both through the one handle
// opened here (and closed again before the caller deletes the archive). The archive is opened
// as itself: a link or anything but a plain file in its place fails the digest check.
ErrorPtr checkAndExtract(FilesService& files, InstallProcessor& installer, const config::Conda& cfg,
                         std::string_view transaction, const std::string& archivePath) {
  auto& log = log::PluginLog();
  log.Info(transaction, "Validation of micromamba hash");
  Result<files::HeldFile> archive = files::HeldFile::Open(archivePath);
  ErrorPtr err =
      archive ? files.ValidateSHA256Hash(*archive, cfg.InstallerHashSum) : archive.error();
  if (err) {
    log.Error(transaction, "HashIsNotValid", "%s", err->Text());
    return micromambaError("failed to validate conda hash", err);
  }
  log.Info(transaction, "Installing new micromamba");
  err = archive->Rewind();
  if (!err) {
    err = installer.InstallMicromamba(transaction, *archive, cfg.InstallationPath);
  }
  if (err) {
    log.Error(transaction, "MicromambaExtraction", "%s", err->Text());
    return micromambaError("failed to install micromamba", err);
  }
  return nullptr;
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
  // Every install writes the cmd.exe hook scripts afresh (a repair of damaged ones included);
  // requests only call them.
  if (options_.shell == ShellKind::Windows) {
    if (ErrorPtr err = writeCmdHook(transaction)) {
      log::PluginLog().Error(transaction, "MicromambaHook", "Error writing the cmd.exe hook: %v",
                             err);
      return micromambaError("failed to write the micromamba hook", err);
    }
  }
  return validateBaseEnv(transaction);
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
    // installation: left in place it would fail every later request, so it goes like an old
    // version does.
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

  if (broken || !installed.empty()) {
    if (!broken) {
      log.Info(transaction, "Installed version: %q, expected version: %q", installed, cfg_.Version);
    }
    if (ErrorPtr err = installProcessor_->UninstallMicromamba(cfg_)) {
      reportRemovalFailure(options_, transaction, err);
      log.Error(transaction, "UninstallMicromamba", "%s", err->Text());
      return micromambaError("failed to uninstall micromamba", err);
    }
    if (broken) {
      log.Info(transaction, "the micromamba installation that did not work was deleted");
    } else {
      log.Info(transaction, "micromamba (version: %q) was deleted", installed);
    }
  }

  const std::string archivePath = ArchivePath(options_.shell, cfg_.DownloadPath);
  log.Info(transaction, "Downloading new micromamba installer");
  if (ErrorPtr err = files_->Download(archivePath, cfg_.DownloadURL)) {
    log.Error(transaction, "MicromambaDownload", "%s", err->Text());
    return micromambaError("failed to download micrommaba installer", err);
  }

  // The digest is checked and the archive extracted through one open file: a file put in the
  // archive's place once its digest was read is never what is extracted.
  ErrorPtr err = checkAndExtract(*files_, *installProcessor_, cfg_, transaction, archivePath);
  installfs::RemoveFileQuietly(archivePath);
  if (err) {
    return err;
  }
  // An install must not report success over an executable that does not run: every execute
  // would then fail. It is removed again, so the next install starts from "not installed".
  Result<std::string> version =
      installProcessor_->GetMicromambaVersion(transaction, activateFilePath_);
  if (!version) {
    log.Error(transaction, "MicromambaExtraction", "%s", version.error()->Text());
    installfs::RemoveFileQuietly(activateFilePath_);
    return micromambaError("failed to install micromamba",
                           Errorf("the extracted micromamba does not run: %w", version.error()));
  }
  if (*version != cfg_.Version) {
    log.Warn(transaction, "the extracted micromamba reports version %q, expected %q", *version,
             cfg_.Version);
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
  }
  return err;
}

} // namespace qrp::conda
