// The command-line uninstall mode; see uninstall_mode.h.
#include "web/uninstall_mode.h"

#include <cstdlib>
#include <iostream>

#include "base/format.h"
#include "base/path.h"
#include "log/log.h"
#include "web/adapters.h"
#include "web/dispatcher.h"

namespace qrp::web {
namespace {

constexpr std::string_view kModeWord = "uninstallconda";
constexpr std::string_view kProductFolder = "Orlentvaxis";

} // namespace

bool IsCondaUninstallCommand(const std::vector<std::string>& args) {
  return args.size() > 3 && args[3] == kModeWord;
}

std::vector<std::string> uninstallArgs(std::string_view program, std::string_view absFolder) {
  std::string_view logBase = absFolder;
  if (const size_t at = absFolder.find(kProductFolder); at != std::string_view::npos) {
    logBase = absFolder.substr(0, at + kProductFolder.size());
  }
  return {std::string(program), path::Join({absFolder, "rpa_agent_plugin_cfg.json"}),
          path::Join({logBase, "log", "rpa_plugin.log"}), std::string(kModeWord)};
}

void RewriteUninstallArgs(std::vector<std::string>& args) {
  if (!IsCondaUninstallCommand(args)) {
    return;
  }
  auto folder = path::Abs(path::Dir(args[0]));
  if (!folder) {
    std::cout << Sprintf(
                     "RPAFilePathError: Retrieval of absolute file path failed for %s; Error: %v",
                     args[0], folder.error())
              << std::flush;
    std::exit(1);
  }
  args = uninstallArgs(args[0], *folder);
}

int runUninstall(Conda& conda, const FolderCheck& check) {
  auto& logger = log::PluginLog();
  logger.Info(UninstallTransaction, "Received Conda uninstalled request");
  if (ErrorPtr refused = check ? check() : nullptr) {
    logger.Error(UninstallTransaction, "CondaUninstall", "Unable to uninstall Conda, error: %v",
                 refused);
    return 1;
  }
  if (auto err = conda.Uninstall(UninstallTransaction)) {
    logger.Error(UninstallTransaction, "CondaUninstall", "Unable to uninstall Conda, error: %v",
                 err);
    return 1;
  }
  logger.Info(UninstallTransaction, "Conda uninstalled successfully");
  return 0;
}

void RunUninstallMode(const config::PluginConfig& cfg) {
  conda::Options options;
  // Standard output carries no response in this mode, so removal problems are shown there too.
  options.printRemovalErrors = true;
  CondaAdapter conda(NewStandardConda(cfg.Conda, std::make_shared<FilesAdapter>(),
                                      std::make_shared<ExecutorAdapter>(), options));
  EndProcess(runUninstall(conda, [&cfg] { return CheckConfiguredFolders(cfg.Conda); }));
}

} // namespace qrp::web
