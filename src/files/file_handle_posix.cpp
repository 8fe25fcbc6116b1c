#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/posix/eintr.h"
#include "base/posix/unique_fd.h"
#include "files/file_handle.h"

namespace qrp::files {

Result<FilePtr> OpenFile(const std::string& path, OpenMode mode) {
  if (mode == OpenMode::Read) {
    // "e": close-on-exec, so child processes started meanwhile do not inherit the descriptor.
    errno = 0;
    FilePtr f(std::fopen(path.c_str(), "rbe"));
    if (!f) {
      return Fail(ErrnoError("open", path));
    }
    return f;
  }
  // A file the plugin writes may lie in a folder others can write: whatever has its name is
  // removed as itself (unlink never follows a link), and the new file is made exclusively,
  // so a link or file planted in between makes the open fail instead of being written through.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(ErrnoError("remove", path));
  }
  posix::UniqueFd fd(posix::RetryOnEintr([&] {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  }));
  if (!fd.IsValid()) {
    return Fail(ErrnoError("open", path));
  }
  FilePtr f(::fdopen(fd.Get(), "w+b"));
  if (!f) {
    return Fail(ErrnoError("open", path));
  }
  (void)fd.Release();
  return f;
}

} // namespace qrp::files
