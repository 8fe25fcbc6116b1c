// The environment lock on Windows: LockFileEx on the first byte of the lock file. Byte-range
// locks belong to the handle, so separate handles conflict with each other in one process as
// across processes, and the system releases them when the holder's process ends. The handle is
// not inheritable; it is opened with every sharing mode, so that holders never keep each other
// from opening the file.
#include <windows.h>

#include <string>
#include <utility>

#include "base/win/last_error.h"
#include "base/win/scoped_handle.h"
#include "base/win/unicode.h"
#include "conda/env_lock_file.h"

namespace qrp::conda {

class EnvLock::File {
public:
  File(win::ScopedHandle handle, std::string path)
      : handle_(std::move(handle)), path_(std::move(path)) {}
  ~File() {
    // Closing the handle alone releases the range only when the system gets round to it;
    // unlocking first makes it free at once.
    if (locked_) {
      OVERLAPPED at{};
      ::UnlockFileEx(handle_.Get(), 0, 1, 0, &at);
    }
    envlock::UnlockIntent(*this);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  win::ScopedHandle handle_;
  std::string path_;
  bool locked_ = false;
  bool intentLocked_ = false;
};

namespace envlock {

Result<FilePtr> OpenLockFile(const std::string& path) {
  win::ScopedHandle handle(::CreateFileW(win::Utf8ToWide(path).c_str(),
                                         GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.IsValid()) {
    return Fail(win::LastError("open", path));
  }
  return FilePtr(new EnvLock::File(std::move(handle), path));
}

void CloseLockFile(EnvLock::File* file) {
  delete file;
}

// The intent lock is the second byte of the file; the environment lock is the first.
void UnlockIntent(EnvLock::File& file) {
  if (!file.intentLocked_) {
    return;
  }
  OVERLAPPED at{};
  at.Offset = 1;
  ::UnlockFileEx(file.handle_.Get(), 0, 1, 0, &at);
  file.intentLocked_ = false;
}

bool HoldsIntent(const EnvLock::File& file) {
  return file.intentLocked_;
}

Result<bool> TryLockFile(EnvLock::File& file, LockMode mode, Range range) {
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY;
  if (mode == LockMode::Exclusive) {
    flags |= LOCKFILE_EXCLUSIVE_LOCK;
  }
  OVERLAPPED at{};
  at.Offset = range == Range::Intent ? 1 : 0;
  if (::LockFileEx(file.handle_.Get(), flags, 0, 1, 0, &at)) {
    (range == Range::Intent ? file.intentLocked_ : file.locked_) = true;
    return true;
  }
  const DWORD code = ::GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
    return false;
  }
  return Fail(win::LastError("lock", file.path_, code));
}

} // namespace envlock
} // namespace qrp::conda
