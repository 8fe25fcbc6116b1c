// CheckConfiguredFolders; see folder_check.h.
#include "web/folder_check.h"

#include <utility>

#include "base/format.h"
#include "files/folder.h"

namespace qrp::web {

ErrorPtr CheckConfiguredFolders(const config::Conda& cfg) {
  const std::pair<const char*, const std::string*> folders[] = {
      {"conda.executor.workDirectory", &cfg.Executor.WorkDir},
      {"conda.downloadPath", &cfg.DownloadPath},
      {"conda.installationPath", &cfg.InstallationPath},
  };
  for (const auto& [setting, path] : folders) {
    auto who = files::OthersWhoCanWrite(*path);
    if (!who) {
      return Errorf("cannot check who may write the folder of %s (%s): %w", setting, *path,
                    who.error());
    }
    if (!who->empty()) {
      return NewError(Sprintf("refused: the folder of %s (%s) can be changed by others than the "
                              "administrators (%s); only the administrators may write it and "
                              "the folders above it",
                              setting, *path, *who));
    }
  }
  return nullptr;
}

} // namespace qrp::web
