// The process's own argument vector and standard output, as the entry needs them.
#pragma once

#include <string>
#include <vector>

namespace qrp::cli {

// The argument vector in UTF-8 (on Windows taken from the wide command line, so that paths
// outside the ANSI code page survive).
[[nodiscard]] std::vector<std::string> ProcessArguments(int argc, char** argv);

// Flushes and closes standard output so that the reader sees its end; later writes to it are
// discarded (it is reopened on the null device, so no file opened later can take its place).
void CloseStandardOutput();

} // namespace qrp::cli
