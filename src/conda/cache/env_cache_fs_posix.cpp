// Atomic replacement of a small file on Linux: a temporary file beside the target, fsync, rename
// over the target, and fsync of the folder so that the rename itself survives a power loss.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/posix/eintr.h"
#include "base/posix/unique_fd.h"
#include "conda/cache/env_cache.h"

namespace qrp::conda {

namespace {

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

ErrorPtr ReplaceFileAtomically(const std::string& path, std::string_view bytes) {
  const std::string temp = path + ".tmp";
  // O_NOFOLLOW: a link left at the temporary name is refused, never written through.
  posix::UniqueFd fd(posix::RetryOnEintr([&] {
    return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  }));
  if (fd.Get() < 0) {
    return ErrnoError("open", temp);
  }
  while (!bytes.empty()) {
    const ssize_t n =
        posix::RetryOnEintr([&] { return ::write(fd.Get(), bytes.data(), bytes.size()); });
    if (n < 0) {
      return ErrnoError("write", temp);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.Get()) != 0) {
    return ErrnoError("fsync", temp);
  }
  if (::close(fd.Release()) != 0) {
    return ErrnoError("close", temp);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ErrorPtr err = ErrnoError("rename", path);
    ::unlink(temp.c_str());
    return err;
  }
  const std::string folder = folderOf(path);
  posix::UniqueFd dir(posix::RetryOnEintr(
      [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (dir.Get() >= 0) {
    ::fsync(dir.Get()); // best effort: the new content is in place either way
  }
  return nullptr;
}

} // namespace qrp::conda
