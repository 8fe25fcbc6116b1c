// The command-line uninstall mode: an uninstaller starts the program with "uninstallconda" in
// argument position 3; the program then takes its configuration from the executable's folder,
// removes micromamba and ends with exit code 0 (removed, or nothing to remove) or 1.
//
// No request is read, no response is written, no key is generated and the agent's
// configuration is not read in this mode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/plugin_config.h"
#include "web/conda_handler.h"
#include "web/folder_check.h"

namespace qrp::web {

// True when the vector has more than three entries and entry 3 is exactly "uninstallconda".
[[nodiscard]] bool IsCondaUninstallCommand(const std::vector<std::string>& args);

// Before the logger exists: replaces the vector by the program path, the configuration and log
// paths next to the executable, and "uninstallconda". Does nothing outside the uninstall mode.
// When the executable's absolute folder is unknown, prints the failure to standard output and
// ends the process with exit code 1.
void RewriteUninstallArgs(std::vector<std::string>& args);

// After the configuration is loaded and the logger reconfigured: removes micromamba and ends the
// process with exit code 0 on success, 1 on failure.
[[noreturn]] void RunUninstallMode(const config::PluginConfig& cfg);

// The steps behind the two hooks, testable without ending the process.

inline constexpr std::string_view UninstallTransaction = "RPA-Conda-Uninstall";

// The rewritten vector for a program whose absolute folder is given: entry 0, the
// configuration file in that folder, the log file under the folder's part up to and including
// "Orlentvaxis" (or the whole folder) joined with "log", and "uninstallconda".
[[nodiscard]] std::vector<std::string> uninstallArgs(std::string_view program,
                                                     std::string_view absFolder);

// Removes micromamba through conda and logs the outcome; the exit code (0 or 1). A refusal by
// `check` is logged and ends with 1 before anything is removed.
[[nodiscard]] int runUninstall(Conda& conda, const FolderCheck& check = {});

} // namespace qrp::web
