// The environment lock on Windows: LockFileEx on the first byte of the lock file. Byte-range
// locks belong to the handle, so separate handles conflict with each other in one process as
// across processes, and the system releases them when the holder's process ends. The handle is
// not inheritable; it is opened with every sharing mode, so that holders never keep each other
// from opening the file. Nobody but the system and the administrators may open it at all
// (kLockFileSddl): LockFileEx needs only read access.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <utility>

#include "base/win/last_error.h"
#include "base/win/scoped_handle.h"
#include "conda/lock/env_lock_file.h"
#include "files/win/plain_file.h"

namespace qrp::conda::envlock {

class File {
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
    UnlockIntent(*this);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  win::ScopedHandle handle_;
  std::string path_;
  bool locked_ = false;
  bool intentLocked_ = false;
};

namespace {

// The lock file's own security descriptor, built from kLockFileSddl.
Result<win::ScopedLocalMemory> lockFileDescriptor(const std::string& path) {
  const std::wstring sddl(kLockFileSddl);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return Fail(win::LastError("ConvertStringSecurityDescriptorToSecurityDescriptor", path));
  }
  return win::ScopedLocalMemory(sd);
}

// Gives an existing file the lock file's access list in place of whatever it had (an inherited
// one lets every user of a folder below Program Files read it, and reading is enough for
// LockFileEx).
ErrorPtr repairAccessList(HANDLE handle, PSECURITY_DESCRIPTOR sd, const std::string& path) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    return win::LastError("GetSecurityDescriptorDacl", path);
  }
  if (!present || dacl == nullptr) {
    return win::LastError("GetSecurityDescriptorDacl", path, ERROR_INVALID_SECURITY_DESCR);
  }
  const DWORD rc = ::SetSecurityInfo(
      handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  return rc == ERROR_SUCCESS ? nullptr : win::LastError("SetSecurityInfo", path, rc);
}

} // namespace

Result<FilePtr> OpenLockFile(const std::string& path) {
  Result<win::ScopedLocalMemory> sd = lockFileDescriptor(path);
  if (!sd) {
    return Fail(sd.error());
  }
  // The descriptor applies when the file is made here; an existing one is repaired below.
  SECURITY_ATTRIBUTES sa{.nLength = sizeof(SECURITY_ATTRIBUTES),
                         .lpSecurityDescriptor = sd->Get(),
                         .bInheritHandle = FALSE};
  // A reparse point is opened as itself and refused, as are a device and a second name of a
  // file that lies elsewhere.
  Result<files::PlainFile> file =
      files::OpenPlainFile(path, GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, &sa);
  if (!file) {
    return Fail(file.error());
  }
  if (file->existed) {
    if (ErrorPtr err = repairAccessList(file->handle.Get(), sd->Get(), path)) {
      return Fail(err);
    }
  }
  return FilePtr(new File(std::move(file->handle), path));
}

void FileCloser::operator()(File* file) const {
  delete file;
}

// The intent lock is the second byte of the file; the environment lock is the first.
void UnlockIntent(File& file) {
  if (!file.intentLocked_) {
    return;
  }
  OVERLAPPED at{};
  at.Offset = 1;
  ::UnlockFileEx(file.handle_.Get(), 0, 1, 0, &at);
  file.intentLocked_ = false;
}

bool HoldsIntent(const File& file) {
  return file.intentLocked_;
}

Result<bool> TryLockFile(File& file, LockMode mode, Range range) {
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

} // namespace qrp::conda::envlock
