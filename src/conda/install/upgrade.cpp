// The renames of an upgrade (see upgrade.h).
#include "conda/install/upgrade.h"

#include "base/path.h"
#include "conda/fs/install_fs.h"
#include "conda/install/install_cmd.h"
#include "conda/install/kill_point.h"

namespace qrp::conda {

namespace {

std::string besideInstallation(ShellKind kind, std::string_view installationPath,
                               std::string_view suffix) {
  std::string cleaned = kind == ShellKind::Windows ? path::WinClean(installationPath)
                                                   : path::PosixClean(installationPath);
  cleaned += suffix;
  return cleaned;
}

// Renames `from` to `to` after deleting whatever an earlier, interrupted step left at `to` (a
// rename onto an empty folder would otherwise merge silently on POSIX).
ErrorPtr moveOnto(const std::string& from, const std::string& to) {
  if (ErrorPtr err = installfs::RemoveTree(to)) {
    return err;
  }
  return installfs::MoveFolder(from, to);
}

// Moves `folder` to the removal folder and deletes it there: a deletion cut short leaves only
// the removal folder, which every install and uninstall deletes.
ErrorPtr moveAsideAndDelete(ShellKind kind, const std::string& installationPath,
                            const std::string& folder) {
  const std::string aside = RemovalFolder(kind, installationPath);
  if (ErrorPtr err = moveOnto(folder, aside)) {
    return err;
  }
  return installfs::RemoveTree(aside);
}

} // namespace

std::string StagingFolder(ShellKind kind, std::string_view installationPath) {
  return besideInstallation(kind, installationPath, ".upgrade");
}

std::string PreviousFolder(ShellKind kind, std::string_view installationPath) {
  return besideInstallation(kind, installationPath, ".previous");
}

ErrorPtr SwapInStagedInstallation(ShellKind kind, const std::string& installationPath) {
  const std::string staging = StagingFolder(kind, installationPath);
  const std::string previous = PreviousFolder(kind, installationPath);
  if (ErrorPtr err = moveOnto(installationPath, previous)) {
    (void)installfs::RemoveTree(staging);
    return err;
  }
  KillPoint(kKillWhileSwappingUpgrade);
  if (ErrorPtr err = installfs::MoveFolder(staging, installationPath)) {
    (void)installfs::MoveFolder(previous, installationPath);
    (void)installfs::RemoveTree(staging);
    return err;
  }
  return nullptr;
}

ErrorPtr DiscardPreviousInstallation(ShellKind kind, const std::string& installationPath) {
  return moveAsideAndDelete(kind, installationPath, PreviousFolder(kind, installationPath));
}

ErrorPtr RestorePreviousInstallation(ShellKind kind, const std::string& installationPath) {
  const Result<bool> present = installfs::Exists(installationPath);
  if (!present) {
    return present.error();
  }
  if (*present) {
    // Renamed away first: the previous installation is never merged into a half-deleted one.
    const std::string aside = RemovalFolder(kind, installationPath);
    if (ErrorPtr err = moveOnto(installationPath, aside)) {
      return err;
    }
    if (ErrorPtr err =
            installfs::MoveFolder(PreviousFolder(kind, installationPath), installationPath)) {
      return err;
    }
    return installfs::RemoveTree(aside);
  }
  return installfs::MoveFolder(PreviousFolder(kind, installationPath), installationPath);
}

Result<UpgradeLeftovers> FindUpgradeLeftovers(ShellKind kind, const std::string& installationPath) {
  UpgradeLeftovers found;
  if (installationPath.empty()) {
    return found;
  }
  const Result<bool> staging = installfs::Exists(StagingFolder(kind, installationPath));
  if (!staging) {
    return Fail(staging.error());
  }
  const Result<bool> previous = installfs::Exists(PreviousFolder(kind, installationPath));
  if (!previous) {
    return Fail(previous.error());
  }
  found.staging = *staging;
  found.previous = *previous;
  return found;
}

} // namespace qrp::conda
