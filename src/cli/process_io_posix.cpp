#include <cstdio>
#include <iostream>

#include "cli/process_io.h"

namespace qrp::cli {

std::vector<std::string> ProcessArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void CloseStandardOutput() {
  std::cout.flush();
  std::fflush(stdout);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    // stdout is closed either way; nothing else can be done without an output.
    return;
  }
}

} // namespace qrp::cli
