// The environment lock on Linux: flock on the lock file. flock locks belong to the open file
// description, so separate opens conflict with each other in one process as across processes
// (fcntl record locks would not), and the kernel drops the lock when the last descriptor of the
// description closes, when its holder dies too. The descriptor is close-on-exec, and release
// unlocks explicitly, so a child process that still holds a copy never keeps the lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/posix/eintr.h"
#include "base/posix/unique_fd.h"
#include "conda/lock/env_lock_file.h"
#include "files/posix/plain_file.h"

namespace qrp::conda::envlock {

class File {
public:
  File(posix::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~File() {
    if (locked_) {
      ::flock(fd_.Get(), LOCK_UN);
    }
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  posix::UniqueFd fd_;
  std::string path_;
  bool locked_ = false;
  bool intentLocked_ = false;
};

namespace {

// A lock file that somebody else may open can be locked by them too (flock needs only a
// descriptor, a read-only one will do), and a stalled lock stalls every request: the file is the
// plugin account's alone, readable and writable by it only. An existing file that an older
// version or an administrator left otherwise is repaired through the open descriptor.
constexpr mode_t kLockFileMode = 0600;

ErrorPtr repairOwnerAndMode(int fd, const struct stat& st, const std::string& path) {
  if (st.st_uid != ::geteuid()) {
    if (::fchown(fd, ::geteuid(), static_cast<gid_t>(-1)) != 0) {
      return ErrnoError("fchown", path);
    }
  }
  // The group is left as it is: the mode gives it nothing.
  if ((st.st_mode & 07777) != kLockFileMode) {
    if (::fchmod(fd, kLockFileMode) != 0) {
      return ErrnoError("fchmod", path);
    }
  }
  return nullptr;
}

} // namespace

Result<FilePtr> OpenLockFile(const std::string& path) {
  // Never through a link, which would make the plugin create or lock its target, nor through a
  // second name of a file that lies elsewhere, whose mode the repair below would change.
  Result<files::PlainFile> file = files::OpenPlainFile(path, O_RDWR | O_CREAT, kLockFileMode);
  if (!file) {
    return Fail(file.error());
  }
  if (ErrorPtr err = repairOwnerAndMode(file->fd.Get(), file->status, path)) {
    return Fail(err);
  }
  return FilePtr(new File(std::move(file->fd), path));
}

void FileCloser::operator()(File* file) const {
  delete file;
}

namespace {

// The intent lock is an open-file-description record lock on the first byte: like flock it
// belongs to the open file, not the process, and it is independent of the flock lock.
Result<bool> tryLockIntent(File& file, LockMode mode) {
  struct flock range{};
  range.l_type = mode == LockMode::Shared ? F_RDLCK : F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  if (posix::RetryOnEintr([&] { return ::fcntl(file.fd_.Get(), F_OFD_SETLK, &range); }) == 0) {
    file.intentLocked_ = true;
    return true;
  }
  if (errno == EAGAIN || errno == EACCES) {
    return false;
  }
  return Fail(ErrnoError("fcntl", file.path_));
}

} // namespace

void UnlockIntent(File& file) {
  if (!file.intentLocked_) {
    return;
  }
  struct flock range{};
  range.l_type = F_UNLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  ::fcntl(file.fd_.Get(), F_OFD_SETLK, &range);
  file.intentLocked_ = false;
}

bool HoldsIntent(const File& file) {
  return file.intentLocked_;
}

Result<bool> TryLockFile(File& file, LockMode mode, Range range) {
  if (range == Range::Intent) {
    return tryLockIntent(file, mode);
  }
  const int operation = (mode == LockMode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  if (posix::RetryOnEintr([&] { return ::flock(file.fd_.Get(), operation); }) == 0) {
    file.locked_ = true;
    return true;
  }
  if (errno == EWOULDBLOCK) {
    return false;
  }
  return Fail(ErrnoError("flock", file.path_));
}

} // namespace qrp::conda::envlock
