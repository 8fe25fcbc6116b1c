// Repeats a system call that a signal interrupted: f() is called again while it returns -1 with
// errno EINTR; the last result is returned (errno is left as the last call set it).
#pragma once

#include <cerrno>
#include <utility>

namespace qrp::posix {

template <class F> auto RetryOnEintr(F&& f) -> decltype(f()) {
  decltype(f()) result;
  do {
    result = f();
  } while (result == -1 && errno == EINTR);
  return result;
}

} // namespace qrp::posix
