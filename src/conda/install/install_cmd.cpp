// InstallCmd: version query, removal of the installation folder and of an old Miniconda, and
// the paths of the installation's files.
#include "conda/install/install_cmd.h"

#include "base/format.h"
#include "base/path.h"
#include "base/trim.h"
#include "conda/command/command.h"
#include "conda/fs/install_fs.h"
#include "conda/install/kill_point.h"
#include "process/process.h"

namespace qrp::conda {

namespace {

ErrorPtr micromambaError(std::string message, ErrorPtr cause) {
  return NewServiceError(std::string(kMicromambaErrorCode), std::move(message), std::move(cause));
}

ErrorPtr condaError(std::string message, ErrorPtr cause) {
  return NewServiceError(std::string(kCondaErrorCode), std::move(message), std::move(cause));
}

} // namespace

std::string ArchivePath(ShellKind kind, std::string_view downloadPath) {
  return JoinPath(kind, downloadPath, kArchiveFileName);
}

std::string MinicondaFolder(ShellKind kind, std::string_view installationPath) {
  const std::string parent = kind == ShellKind::Windows ? path::WinDir(installationPath)
                                                        : path::PosixDir(installationPath);
  return JoinPath(kind, parent, kMinicondaFolderName);
}

std::string BaseEnvFolder(ShellKind kind, std::string_view installationPath) {
  return JoinPath(kind, JoinPath(kind, installationPath, "envs"), kBaseEnvName);
}

std::string BaseEnvMarkerPath(ShellKind kind, std::string_view installationPath) {
  return JoinPath(kind, BaseEnvFolder(kind, installationPath), kBaseEnvMarkerName);
}

std::string RemovalFolder(ShellKind kind, std::string_view installationPath) {
  const std::string cleaned = kind == ShellKind::Windows ? path::WinClean(installationPath)
                                                         : path::PosixClean(installationPath);
  return cleaned + ".removing";
}

std::string BaseDepsFilePath(ShellKind kind, const config::Conda& cfg) {
  return JoinPath(kind, cfg.DownloadPath, cfg.Executor.CondaFileName);
}

Result<std::string> InstallCmd::GetMicromambaVersion(std::string_view transaction,
                                                     const std::string& executablePath) {
  const Result<bool> exists = installfs::Exists(executablePath);
  if (!exists) {
    return Fail(micromambaError("failed to get micromamba activation file", exists.error()));
  }
  if (!*exists) {
    return Fail(errMicromambaNotInstalled());
  }
  const std::string root =
      shell_ == ShellKind::Windows ? path::WinDir(executablePath) : path::PosixDir(executablePath);
  const Command command =
      newMicromambaCommand("check version", {VersionCmd(shell_, executablePath)}, shell_, root);
  const Result<std::string> output = runDirect(transaction, command);
  if (!output) {
    return Fail(micromambaError("failed to get micromamba version", output.error()));
  }
  // A program that ends well without naming a version (a damaged executable can) is not
  // micromamba; taken as an installed version "", it would never be replaced.
  const std::string_view version = TrimSpace(*output);
  if (version.empty()) {
    return Fail(micromambaError("failed to get micromamba version",
                                Errorf("%s --version printed no version", executablePath)));
  }
  return std::string(version);
}

ErrorPtr InstallCmd::UninstallMicromamba(const config::Conda& cfg) {
  const std::string& root = cfg.InstallationPath;
  const auto failed = [](ErrorPtr err) {
    return micromambaError("failed to uninstall micromamba", std::move(err));
  };
  if (root.empty()) {
    ErrorPtr err = installfs::RemoveTree(root);
    return err ? failed(err) : nullptr;
  }
  // The base env stops counting as built before anything else goes, so that even the removal in
  // place below, if cut short, leaves nothing the next install would take as usable.
  if (ErrorPtr err = installfs::RemoveFile(BaseEnvMarkerPath(shell_, root))) {
    return failed(err);
  }
  const std::string aside = RemovalFolder(shell_, root);
  if (ErrorPtr err = installfs::RemoveTree(aside)) {
    return failed(err);
  }
  const Result<bool> exists = installfs::Exists(root);
  if (!exists) {
    return failed(exists.error());
  }
  if (!*exists) {
    return nullptr;
  }
  // One rename takes the whole installation away at once; a folder holding a file in use
  // (Windows) or on another volume cannot be moved and is removed where it is.
  std::string target = root;
  if (installfs::MoveFolder(root, aside) == nullptr) {
    target = aside;
    KillPoint(kKillWhileRemovingInstallation);
  }
  if (ErrorPtr err = installfs::RemoveTree(target)) {
    return failed(err);
  }
  return nullptr;
}

ErrorPtr InstallCmd::UninstallMiniConda(const config::Conda& cfg) {
  const std::string folder = MinicondaFolder(shell_, cfg.InstallationPath);
  const Result<bool> installed = installfs::Exists(JoinPath(shell_, folder, kMinicondaMarkerFile));
  if (!installed) {
    return condaError("failed to get micromamba activation file", installed.error());
  }
  if (!*installed) {
    return nullptr;
  }
  // Started by its own path, never through a shell: the path is not a command text.
  process::Cmd uninstaller(Context(), JoinPath(shell_, folder, kMinicondaUninstaller), {"/S"});
  if (ErrorPtr err = uninstaller.Run()) {
    return condaError("failed to uninstall conda", err);
  }
  return nullptr;
}

} // namespace qrp::conda
