#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <iostream>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "cli/process_io.h"

namespace qrp::cli {

void ConfigureAllocator() {
#if defined(__GLIBC__)
  // A fixed threshold also turns off glibc's raising of it whenever a large block is freed,
  // after which freed large blocks would stay in the heap.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

std::vector<std::string> ProcessArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void IgnoreBrokenPipe() {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void SetFileCreationMask() {
  ::umask(022);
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
