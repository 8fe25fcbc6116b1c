// InstallCmd: the file and process steps of the micromamba installation and of the base
// environment file, behind the manager's InstallProcessor interface.
//
// Every failure is a ServiceError: code "MicromambaError", except the Miniconda removal, whose
// code is "CondaError". Causes keep the operating-system error, so a missing file can still be
// told apart (IsNotExist). GetMicromambaVersion returns errMicromambaNotInstalled() itself when
// the executable does not exist.
#pragma once

#include <string>
#include <string_view>

#include "conda/command/command_text.h"
#include "conda/services.h"

namespace qrp::conda {

// The delivery archive inside the download folder.
inline constexpr std::string_view kArchiveFileName = "micromamba.tar.bz2";
// An old Miniconda installation beside the installation folder, the file whose presence marks
// it, and its uninstaller.
inline constexpr std::string_view kMinicondaFolderName = "miniconda3";
inline constexpr std::string_view kMinicondaMarkerFile = "Scripts/activate.bat";
inline constexpr std::string_view kMinicondaUninstaller = "Uninstall-Miniconda3.exe";

// The archive path: the download folder joined with kArchiveFileName.
[[nodiscard]] std::string ArchivePath(ShellKind kind, std::string_view downloadPath);
// The "miniconda3" folder beside the installation folder: the installation path without its
// last element (so a trailing separator puts it inside the installation folder).
[[nodiscard]] std::string MinicondaFolder(ShellKind kind, std::string_view installationPath);
// The base environment's folder: installation path, "envs", "base-rpa-env".
[[nodiscard]] std::string BaseEnvFolder(ShellKind kind, std::string_view installationPath);
// The file whose presence makes the base environment valid: written last when it is built,
// removed first when it is removed or replaced, so an interrupted build, rebuild or removal
// always leaves an environment the next install rebuilds.
inline constexpr std::string_view kBaseEnvMarkerName = "qrp-base-env.complete";
[[nodiscard]] std::string BaseEnvMarkerPath(ShellKind kind, std::string_view installationPath);
// Where an uninstall moves the installation folder before deleting it: the installation path
// (cleaned) followed by ".removing", beside it. A removal cut short leaves only this folder,
// never half an installation; it is deleted by the next install or uninstall.
[[nodiscard]] std::string RemovalFolder(ShellKind kind, std::string_view installationPath);
// The base deps file: the download folder joined with the bot environment file name.
[[nodiscard]] std::string BaseDepsFilePath(ShellKind kind, const config::Conda& cfg);

class InstallCmd final : public InstallProcessor {
public:
  // `shell` picks the executable's name, the path rules and the shell of the version query.
  explicit InstallCmd(ShellKind shell = HostShellKind()) : shell_(shell) {}

  // The base deps file's bytes in standard Base64. Fails with "failed to get current base
  // dependencies", wrapping the read error.
  [[nodiscard]] Result<std::string> GetCurrentBaseDepsEncoded(const std::string& path) override;
  // The standard output of "M --version" with surrounding white space removed, run directly in
  // the plugin's own account with the executable's folder as its root prefix (MicromambaEnv).
  // When it fails, the end of its error output is logged; an empty output is a failure too.
  [[nodiscard]] Result<std::string>
  GetMicromambaVersion(std::string_view transaction, const std::string& executablePath) override;
  // Extracts the first archive entry whose last name element is the executable's name into the
  // installation folder (read through the held archive from where it stands, streamed into a file
  // beside the executable, moved into place when complete; later entries are not read). An archive
  // without such an entry fails. Removes what an interrupted removal left (RemovalFolder) first.
  // Failures are logged
  // ("MicromambaInstall").
  [[nodiscard]] ErrorPtr InstallMicromamba(std::string_view transaction, files::HeldFile& archive,
                                           const std::string& installationPath) override;
  // The same from the archive at a path, opened here as a HeldFile.
  [[nodiscard]] ErrorPtr InstallMicromamba(std::string_view transaction,
                                           const std::string& archivePath,
                                           const std::string& installationPath);
  // Removes the installation folder with everything below it, without following links: the
  // base env marker first, then the folder is moved to RemovalFolder and deleted there (in
  // place when it cannot be moved).
  [[nodiscard]] ErrorPtr UninstallMicromamba(const config::Conda& cfg) override;
  // Runs Miniconda's uninstaller with "/S" when a Miniconda folder lies beside the installation.
  [[nodiscard]] ErrorPtr UninstallMiniConda(const config::Conda& cfg) override;
  // Creates or truncates the file and writes the bytes. Failures are logged
  // ("CreateBaseEnvDeps", "WriteBaseEnvDeps").
  [[nodiscard]] ErrorPtr WriteBaseEnvDependencies(std::string_view transaction,
                                                  const std::string& path,
                                                  std::string_view bytes) override;

private:
  ShellKind shell_;
};

} // namespace qrp::conda
