// The host path flavour on POSIX systems: "/" separators, the working directory from getcwd.
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/path.h"

namespace qrp::path {

// Forwards the host-neutral names to the POSIX rules; only Abs has logic of its own, as a relative
// path needs the working directory.
std::string Clean(std::string_view path) {
  return PosixClean(path);
}
std::string Join(std::initializer_list<std::string_view> elems) {
  return PosixJoin(elems);
}
std::string Base(std::string_view path) {
  return PosixBase(path);
}
std::string Dir(std::string_view path) {
  return PosixDir(path);
}
bool IsAbs(std::string_view path) {
  return PosixIsAbs(path);
}

Result<std::string> Abs(std::string_view path) {
  if (PosixIsAbs(path)) {
    return PosixClean(path);
  }
  std::vector<char> buf(4096);
  // ERANGE means the buffer was too small, so it doubles (4096, then 8192); another errno ends in
  // failure.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      return Fail(ErrnoError("getwd", ""));
    }
    buf.resize(buf.size() * 2);
  }
  return PosixJoin({buf.data(), path});
}

} // namespace qrp::path
