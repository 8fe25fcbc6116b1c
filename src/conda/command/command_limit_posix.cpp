#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "conda/command/command_limit.h"

extern char** environ;

namespace qrp::conda {

std::size_t PosixShellTextLimit() {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t perString = static_cast<std::size_t>(page > 0 ? page : 4096) * 32 - 1;
  const long argMax = ::sysconf(_SC_ARG_MAX);
  if (argMax <= 0) {
    return perString;
  }
  // The run's environment is this process's or the session user's; room is kept for a larger
  // one and for the program name, the switch and the pointer arrays.
  std::size_t environment = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    environment += std::strlen(*e) + 1 + sizeof(char*);
  }
  constexpr std::size_t kRoom = std::size_t{16} * 1024;
  const auto total = static_cast<std::size_t>(argMax);
  if (total <= environment + kRoom) {
    return 0;
  }
  return std::min(perString, total - environment - kRoom);
}

} // namespace qrp::conda
