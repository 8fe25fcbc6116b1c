// The command-line application in front of the plugin's main action (CLI11): name, version,
// usage and category from the version metadata; a help command ("help") and help flag
// (-h, --help); a version flag (-v, --version); one command, "Version", which prints the
// version record. With no command the main action runs. The help names the positional
// arguments the main action reads (config-path, log-path, mode) and the "uninstallconda" mode.
//
// A command is recognised only as the first argument that is not a flag: "Version" in entry 1
// is the command, anything else there (including "version") starts the positional arguments,
// and nothing after them is parsed. An unknown flag before the first positional argument is an
// error. Help and version texts go to the given output. Nothing throws out of Create.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace qrp::cli {

// The main action: takes the positional arguments, returns an error or nullptr.
using Execute = std::function<ErrorPtr(const std::vector<std::string>&)>;

struct AppOutput {
  std::ostream& out;
  // Called after the "Version" command has written the record (closes standard output).
  std::function<void()> close;
};

// Builds the application, runs it over the whole argument vector (entry 0 the program path) and
// returns the error of the chosen action or of argument parsing, or nullptr.
[[nodiscard]] ErrorPtr Create(const Execute& execute, const std::vector<std::string>& args,
                              const AppOutput& output);

} // namespace qrp::cli
