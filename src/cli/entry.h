// The process entry and the plugin's main action, with every outside step injectable so that
// the whole start-up can run in tests without the request machinery.
//
// Order: the uninstall mode may rewrite the arguments; the initial logger is created; the
// command-line application runs, and its main action records the argument positions, loads the
// configuration, reconfigures the logger and then runs the uninstall mode or serves the one
// request. A failure before the logger is reconfigured is written to the output without a line
// break and gives exit code 1; anything after that is logged and gives exit code 0 (the
// uninstall mode decides its own code).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/plugin_config.h"

namespace qrp::cli {

inline constexpr const char* kDefaultConfigPath = "rpa_agent_plugin_cfg.json";
inline constexpr const char* kDefaultLogPath = "rpa_plugin.log";

struct Hooks {
  // The uninstall mode's test and argument rewrite (the rewrite may end the process).
  std::function<bool(const std::vector<std::string>&)> isUninstallCommand;
  std::function<void(std::vector<std::string>&)> rewriteUninstallArgs;
  std::function<ErrorPtr()> createInitialLogger;
  // Loads the process configuration from a path (config::Load in the program).
  std::function<Result<const config::PluginConfig*>(const std::string&)> loadConfig;
  std::function<ErrorPtr(const config::PluginConfig&)> updateLogger;
  // Runs the uninstall mode; the program's version never returns, a test's returns the code.
  std::function<int(const config::PluginConfig&)> runUninstallMode;
  // Serves the one request.
  std::function<ErrorPtr(const config::PluginConfig&)> startProcess;
  // Closes standard output after the version record; may be empty.
  std::function<void()> closeStandardOutput;
};

// Runs the process over its argument vector (entry 0 the program path) and returns the exit
// code. `out` is standard output.
[[nodiscard]] int RunProcess(std::vector<std::string> args, std::ostream& out, const Hooks& hooks);

} // namespace qrp::cli
