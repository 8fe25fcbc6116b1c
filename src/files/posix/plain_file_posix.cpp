#include "files/posix/plain_file.h"

#include <fcntl.h>

#include <utility>

#include "base/posix/eintr.h"
#include "files/folder.h"

namespace qrp::files {

Result<PlainFile> OpenPlainFile(const std::string& path, int flags, mode_t mode) {
  PlainFile file{posix::UniqueFd(posix::RetryOnEintr([&] {
    return ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  }))};
  if (!file.fd.IsValid()) {
    return Fail(ErrnoError("open", path));
  }
  if (::fstat(file.fd.Get(), &file.status) != 0) {
    return Fail(ErrnoError("fstat", path));
  }
  if (!S_ISREG(file.status.st_mode) || file.status.st_nlink != 1) {
    return Fail(WrapError("open " + path + ": " + ErrNotPlainFile()->Text(), ErrNotPlainFile()));
  }
  return file;
}

} // namespace qrp::files
