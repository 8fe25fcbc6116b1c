// The folders of an upgrade and the renames that move one installation out and another in.
//
// An upgrade never removes the installed micromamba before the new one is there: the new
// executable is extracted into the staging folder beside the installation and tried there;
// only then is the installation (its environments included) renamed to the previous folder and
// the staged one renamed into its place. The previous installation stays until the new one has
// its base environment too; then it is deleted, or, when that failed, it is put back. Every
// state in between is one the next install recognises (RecoverInterruptedUpgrade), so a
// process ended at any point leaves the old version, or the new one, working after it.
//
// Every rename is within the installation's parent folder, so each is one step. Failures are
// the operating-system errors of installfs, naming the step and the path.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "conda/command/command_text.h"

namespace qrp::conda {

// "<installationPath>.upgrade": where the new version is extracted and tried.
[[nodiscard]] std::string StagingFolder(ShellKind kind, std::string_view installationPath);
// "<installationPath>.previous": the old installation while the new one is not complete.
[[nodiscard]] std::string PreviousFolder(ShellKind kind, std::string_view installationPath);

// Renames the installation to PreviousFolder, then the staging folder to the installation.
// When the second rename fails, the first is undone; the staging folder is deleted whenever
// the swap fails, so the old installation is where it was.
[[nodiscard]] ErrorPtr SwapInStagedInstallation(ShellKind kind,
                                                const std::string& installationPath);
// The upgrade is complete: the previous installation is renamed to the removal folder (one
// step, after which nothing will put it back) and deleted there.
[[nodiscard]] ErrorPtr DiscardPreviousInstallation(ShellKind kind,
                                                   const std::string& installationPath);
// The upgrade failed: the new installation goes to the removal folder (deleted there), the
// previous one back to its place.
[[nodiscard]] ErrorPtr RestorePreviousInstallation(ShellKind kind,
                                                   const std::string& installationPath);

// What an interrupted upgrade left beside the installation.
struct UpgradeLeftovers {
  bool staging = false;  // a staging folder: never used again, the next upgrade makes it anew
  bool previous = false; // a previous installation, waiting to be put back or deleted
};
[[nodiscard]] Result<UpgradeLeftovers> FindUpgradeLeftovers(ShellKind kind,
                                                            const std::string& installationPath);

} // namespace qrp::conda
