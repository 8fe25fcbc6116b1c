// The environment lock on Linux: flock on the lock file. flock locks belong to the open file
// description, so separate opens conflict with each other in one process as across processes
// (fcntl record locks would not), and the kernel drops the lock when the last descriptor of the
// description closes, when its holder dies too. The descriptor is close-on-exec, and release
// unlocks explicitly, so a child process that still holds a copy never keeps the lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include "base/fs_path.h"
#include "base/posix/eintr.h"
#include "base/posix/unique_fd.h"
#include "conda/lock/env_lock_file.h"
#include "files/folder.h"
#include "files/posix/access_list.h"

namespace qrp::conda::envlock {

class File {
public:
  File(posix::UniqueFd fd, posix::UniqueFd folder, std::string name, std::string path)
      : fd_(std::move(fd)), folder_(std::move(folder)), name_(std::move(name)),
        path_(std::move(path)) {}
  ~File() {
    if (locked_) {
      ::flock(fd_.Get(), LOCK_UN);
    }
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  posix::UniqueFd fd_;
  posix::UniqueFd folder_; // the lock file's folder, held from its judgement on
  std::string name_;       // the lock file's name in it
  std::string path_;
  bool locked_ = false;
  bool intentLocked_ = false;
};

namespace {

// A lock file that somebody else may open can be locked by them too (flock needs only a
// descriptor, a read-only one will do), and a stalled lock stalls every request: the file is the
// plugin account's alone, readable and writable by it only, without an access list.
constexpr mode_t kLockFileMode = 0600;

// A lock file replaced this often while it is opened means somebody keeps replacing it.
constexpr int kMaxReplacements = 8;

constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Makes the file `name` in the held folder, exclusively (*exists tells when an entry of that
// name made it fail), with the lock file's mode and no access list.
Result<posix::UniqueFd> makePrivateFile(int folder, const std::string& name,
                                        const std::string& shown, bool* exists) {
  *exists = false;
  posix::UniqueFd fd(posix::RetryOnEintr([&] {
    return ::openat(folder, name.c_str(), kOpenFlags | O_CREAT | O_EXCL, kLockFileMode);
  }));
  if (!fd.IsValid()) {
    *exists = errno == EEXIST;
    return Fail(ErrnoError("open", shown));
  }
  // A default access list of the folder would have passed named entries on to the new file.
  if (ErrorPtr err = files::acl::Clear(fd.Get(), false, shown)) {
    return Fail(err);
  }
  if (::fchmod(fd.Get(), kLockFileMode) != 0) {
    return Fail(ErrnoError("fchmod", shown));
  }
  return fd;
}

// Whether the open lock file is as the plugin makes it: its account's, mode 0600, no list.
Result<bool> isPrivate(int fd, const struct stat& st, const std::string& shown) {
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != kLockFileMode) {
    return false;
  }
  auto access = files::acl::Read(fd, files::acl::Which::Access, shown);
  if (!access) {
    return Fail(access.error());
  }
  return !access->has_value();
}

// Puts a new private file in the place of the lock file, in one step. Changing the old file's
// owner and mode instead would not do: whoever opened it while it was open to them keeps their
// descriptor, and with it the power to hold its lock for ever. They keep it now too, but for a
// file that is no longer the lock file.
ErrorPtr replaceWithPrivate(int folder, const std::string& name, const std::string& shown) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp =
        name + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    bool exists = false;
    Result<posix::UniqueFd> made = makePrivateFile(folder, temp, shown + " (replacement)", &exists);
    if (!made) {
      if (exists) {
        continue;
      }
      return made.error();
    }
    if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
      ErrorPtr err = ErrnoError("rename", shown);
      ::unlinkat(folder, temp.c_str(), 0);
      return err;
    }
    (void)posix::RetryOnEintr([&] { return ::fsync(folder); });
    return nullptr;
  }
  return SystemError("open", shown, std::make_error_code(std::errc::file_exists));
}

} // namespace

Result<FilePtr> OpenLockFile(const std::string& path) {
  const std::filesystem::path p = PathFromUtf8(path);
  const std::string name = PathToUtf8(p.filename());
  const std::string folderPath = p.has_parent_path() ? PathToUtf8(p.parent_path()) : ".";
  if (name.empty() || name == "." || name == "..") {
    return Fail(SystemError("open", path, std::make_error_code(std::errc::is_a_directory)));
  }
  // The folder must be one that only the administrators can write: anybody else could make the
  // lock file first, and hold its lock or have it made through a link.
  Result<files::Folder> folder = files::Folder::OpenAdminOnly(folderPath, false);
  if (!folder) {
    return Fail(folder.error());
  }
  posix::UniqueFd dir(static_cast<int>(std::move(*folder).ReleaseHandle()));
  for (int attempt = 0; attempt < kMaxReplacements; ++attempt) {
    // Never through a link, which would make the plugin create or lock its target.
    posix::UniqueFd fd(
        posix::RetryOnEintr([&] { return ::openat(dir.Get(), name.c_str(), kOpenFlags); }));
    if (!fd.IsValid()) {
      if (errno != ENOENT) {
        return Fail(ErrnoError("open", path));
      }
      bool exists = false;
      Result<posix::UniqueFd> made = makePrivateFile(dir.Get(), name, path, &exists);
      if (made) {
        return FilePtr(new File(std::move(*made), std::move(dir), name, path));
      }
      if (exists) {
        continue; // made by another plugin process meanwhile
      }
      return Fail(made.error());
    }
    struct stat st{};
    if (::fstat(fd.Get(), &st) != 0) {
      return Fail(ErrnoError("fstat", path));
    }
    // Nor a second name of a file that lies elsewhere, nor anything but a plain file.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
      return Fail(WrapError("open " + path + ": " + files::ErrNotPlainFile()->Text(),
                            files::ErrNotPlainFile()));
    }
    Result<bool> ok = isPrivate(fd.Get(), st, path);
    if (!ok) {
      return Fail(ok.error());
    }
    if (*ok) {
      return FilePtr(new File(std::move(fd), std::move(dir), name, path));
    }
    // One an older version or an administrator left otherwise.
    if (ErrorPtr err = replaceWithPrivate(dir.Get(), name, path)) {
      return Fail(err);
    }
  }
  return Fail(NewError(path + ": the lock file kept being replaced while it was opened"));
}

Result<bool> StillAtPath(const File& file) {
  struct stat held{};
  if (::fstat(file.fd_.Get(), &held) != 0) {
    return Fail(ErrnoError("fstat", file.path_));
  }
  struct stat now{};
  if (::fstatat(file.folder_.Get(), file.name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return false;
    }
    return Fail(ErrnoError("stat", file.path_));
  }
  return now.st_dev == held.st_dev && now.st_ino == held.st_ino;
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
