// CheckConfiguredFolders; see folder_check.h.
#include "web/folder_check.h"

#include <filesystem>
#include <string>

#include "base/format.h"
#include "base/fs_path.h"
#include "conda/command/command_text.h"
#include "conda/lock/env_lock.h"
#include "files/folder.h"

namespace qrp::web {

namespace {

// The folder the lock file of the installation lies in.
std::string lockFolderOf(const std::string& installationPath, std::string* lockPath) {
  *lockPath = conda::EnvLockPath(conda::HostShellKind(), installationPath);
  const std::filesystem::path parent = PathFromUtf8(*lockPath).parent_path();
  return parent.empty() ? "." : PathToUtf8(parent);
}

} // namespace

ErrorPtr CheckConfiguredFolders(const config::Conda& cfg) {
  std::string lockPath;
  const std::string lockFolder = lockFolderOf(cfg.InstallationPath, &lockPath);
  const struct {
    const char* setting;
    const std::string& path;   // the configured text, as the error shows it
    const std::string& judged; // the folder judged
    std::string note;          // why that folder counts, when it is not the configured one
  } folders[] = {
      {"conda.executor.workDirectory", cfg.Executor.WorkDir, cfg.Executor.WorkDir, ""},
      {"conda.downloadPath", cfg.DownloadPath, cfg.DownloadPath, ""},
      {"conda.installationPath", cfg.InstallationPath, cfg.InstallationPath, ""},
      // Anybody who may write there could make the lock file first and hold it.
      {"conda.installationPath", cfg.InstallationPath, lockFolder,
       "; the lock file " + lockPath + " is made there"},
  };
  for (const auto& f : folders) {
    auto who = files::OthersWhoCanWrite(f.judged);
    if (!who) {
      return Errorf("cannot check who may write the folder of %s (%s): %w", f.setting, f.path,
                    who.error());
    }
    if (!who->empty()) {
      return NewError(Sprintf("refused: the folder of %s (%s) can be changed by others than the "
                              "administrators (%s%s); only the administrators may write it and "
                              "the folders above it",
                              f.setting, f.path, *who, f.note));
    }
  }
  return nullptr;
}

} // namespace qrp::web
