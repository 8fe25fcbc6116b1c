// RemoveRunFolder and SweepRunFolders; see sweep.h.
#include "rpa/sweep.h"

#include "log/log.h"

namespace qrp::rpa {

ErrorPtr RemoveRunFolder(const files::Folder& workRoot, const std::string& name,
                         files::FileLock& held, SweepClock::time_point deadline) {
  {
    auto run = workRoot.Child(name);
    if (!run) {
      return run.error();
    }
    auto names = run->Names();
    if (!names) {
      return names.error();
    }
    for (const std::string& entry : *names) {
      if (entry == RunLockName) {
        continue;
      }
      if (auto err = run->RemoveTree(entry, deadline)) {
        return err;
      }
    }
  } // a held folder cannot be removed on Windows
  held = files::FileLock();
  return workRoot.RemoveTree(name, deadline);
}

int SweepRunFolders(const files::Folder& workRoot, SweepClock::time_point deadline,
                    const std::string& transaction) {
  auto& logger = log::PluginLog();
  auto names = workRoot.Names();
  if (!names) {
    logger.Warn(transaction, "cannot list the work folder %s: %v", workRoot.Path(), names.error());
    return 0;
  }
  int removed = 0;
  for (const std::string& name : *names) {
    if (SweepClock::now() > deadline) {
      logger.Info(transaction, "the sweep of %s stopped at its time limit", workRoot.Path());
      break;
    }
    files::FileLock lock;
    {
      auto run = workRoot.Child(name);
      if (!run) {
        continue; // no folder, or a link: never the plugin's
      }
      auto held = run->LockFile(RunLockName, false);
      if (!held) {
        continue; // a live run's, or no run folder
      }
      lock = std::move(*held);
    }
    // Held while removing, so that no live run's folder is ever touched.
    if (auto err = RemoveRunFolder(workRoot, name, lock, deadline)) {
      logger.Warn(transaction, "left run folder %s could not be removed: %v", name, err);
      continue;
    }
    logger.Info(transaction, "removed the left run folder %s", name);
    ++removed;
  }
  return removed;
}

} // namespace qrp::rpa
