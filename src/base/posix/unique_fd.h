// An owned POSIX file descriptor, closed once when its owner ends. close is never retried on
// EINTR: on Linux the descriptor is released even then, and a retry could close a descriptor
// another thread has just been given.
#pragma once

#include <unistd.h>

#include "base/scoped_generic.h"

namespace qrp::posix {

struct FdTraits {
  static int InvalidValue() noexcept { return -1; }
  static bool IsValid(int fd) noexcept { return fd >= 0; }
  static void Free(int fd) noexcept { ::close(fd); }
};

using UniqueFd = ScopedGeneric<int, FdTraits>;

} // namespace qrp::posix
