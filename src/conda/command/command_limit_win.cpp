#include "conda/command/command_limit.h"

namespace qrp::conda {

std::size_t PosixShellTextLimit() {
  return 32 * 4096 - 1;
}

} // namespace qrp::conda
