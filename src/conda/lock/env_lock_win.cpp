// The environment lock on Windows: LockFileEx on the first byte of the lock file. Byte-range
// locks belong to the handle, so separate handles conflict with each other in one process as
// across processes, and the system releases them when the holder's process ends. The handle is
// not inheritable; it is opened with every sharing mode, so that holders never keep each other
// from opening the file. Nobody but the system and the administrators may open it at all
// (kLockFileSddl): LockFileEx needs only read access.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/win/last_error.h"
#include "base/win/scoped_handle.h"
#include "base/win/unicode.h"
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

// What the plugin writes into a lock file it makes, after the two locked bytes (reading a locked
// byte fails while another handle holds it): a file without it was made by an older version or
// by somebody else, with whatever access list it was given then.
constexpr std::string_view kMark = "quorvane-rpa-plugin environment lock\n";
constexpr DWORD kMarkOffset = 8;

bool hasMark(HANDLE handle) {
  std::string read(kMark.size(), '\0');
  OVERLAPPED at{};
  at.Offset = kMarkOffset;
  DWORD got = 0;
  return ::ReadFile(handle, read.data(), static_cast<DWORD>(read.size()), &got, &at) &&
         got == read.size() && read == kMark;
}

ErrorPtr writeMark(HANDLE handle, const std::string& shown) {
  std::string content(kMarkOffset, '\0');
  content += kMark;
  DWORD written = 0;
  if (!::WriteFile(handle, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) ||
      written != content.size()) {
    return win::LastError("write", shown);
  }
  return nullptr;
}

// Makes the file `wide` with the lock file's descriptor and the mark.
ErrorPtr makeMarkedFile(const std::wstring& wide, SECURITY_ATTRIBUTES& sa,
                        const std::string& shown) {
  const win::ScopedHandle made(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                             nullptr));
  if (!made.IsValid()) {
    return win::LastError("open", shown);
  }
  return writeMark(made.Get(), shown);
}

// Renames `from` over `to` even while `to` is open (with delete sharing, as the plugin opens it):
// POSIX semantics where the file system has them (NTFS on Windows 10 1709 and later), else a
// plain replacing move, which fails while `to` is open.
bool renameOver(const std::wstring& from, const std::wstring& to) {
  const win::ScopedHandle source(::CreateFileW(
      from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, 0, nullptr));
  if (source.IsValid()) {
    constexpr DWORD kReplaceIfExists = 0x1; // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
    constexpr DWORD kPosixSemantics = 0x2;  // FILE_RENAME_FLAG_POSIX_SEMANTICS
    constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22); // FileRenameInfoEx
    const std::size_t nameBytes = to.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->Flags = kReplaceIfExists | kPosixSemantics;
    info->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(info->FileName, to.data(), nameBytes);
    if (::SetFileInformationByHandle(source.Get(), kRenameInfoEx, info,
                                     static_cast<DWORD>(buffer.size()))) {
      return true;
    }
  }
  return ::MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// Puts a new marked lock file at `path`, made under another name first so that no process ever
// opens it half made. With `replace` it takes the place of the file there, in one step: changing
// the old file's access list instead would leave a handle opened while others could open it
// able to hold its lock for ever; such a handle now holds a file that is no longer the lock.
// Without, *exists tells that a file appeared at `path` meanwhile (nothing is replaced then).
ErrorPtr placeMarkedFile(const std::string& path, SECURITY_ATTRIBUTES& sa, bool replace,
                         bool* exists) {
  static std::atomic<unsigned> counter{0};
  *exists = false;
  const std::wstring wide = win::Utf8ToWide(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = path + ".new-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(counter.fetch_add(1));
    const std::wstring wideTemp = win::Utf8ToWide(temp);
    if (ErrorPtr err = makeMarkedFile(wideTemp, sa, temp)) {
      if (::GetFileAttributesW(wideTemp.c_str()) != INVALID_FILE_ATTRIBUTES) {
        continue; // a name left by a process that died at this step
      }
      return err;
    }
    if (replace) {
      if (renameOver(wideTemp, wide)) {
        return nullptr;
      }
      const DWORD code = ::GetLastError();
      ::DeleteFileW(wideTemp.c_str());
      return WrapError(path + ": the lock file was not made by this version of the plugin, and "
                              "another process holds it open, so it cannot be replaced until that "
                              "process ends",
                       win::LastError("replace", path, code));
    }
    if (::MoveFileExW(wideTemp.c_str(), wide.c_str(), MOVEFILE_WRITE_THROUGH)) {
      return nullptr;
    }
    const DWORD code = ::GetLastError();
    ::DeleteFileW(wideTemp.c_str());
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
      *exists = true;
      return nullptr;
    }
    return win::LastError("rename", temp, code);
  }
  return win::LastError("open", path, ERROR_FILE_EXISTS);
}

// A lock file replaced this often while it is opened means somebody keeps replacing it.
constexpr int kMaxReplacements = 8;

} // namespace

Result<FilePtr> OpenLockFile(const std::string& path) {
  Result<win::ScopedLocalMemory> sd = lockFileDescriptor(path);
  if (!sd) {
    return Fail(sd.error());
  }
  SECURITY_ATTRIBUTES sa{.nLength = sizeof(SECURITY_ATTRIBUTES),
                         .lpSecurityDescriptor = sd->Get(),
                         .bInheritHandle = FALSE};
  const std::wstring wide = win::Utf8ToWide(path);
  for (int attempt = 0; attempt < kMaxReplacements; ++attempt) {
    // A reparse point is opened as itself and refused, as are a device and a second name of a
    // file that lies elsewhere.
    Result<files::PlainFile> file =
        files::OpenPlainFile(path, GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL);
    if (!file) {
      if (::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES ||
          (::GetLastError() != ERROR_FILE_NOT_FOUND && ::GetLastError() != ERROR_PATH_NOT_FOUND)) {
        return Fail(file.error());
      }
      // Missing: made in a folder only the administrators can write (the caller made sure).
      bool exists = false;
      if (ErrorPtr err = placeMarkedFile(path, sa, false, &exists)) {
        return Fail(err);
      }
      continue; // open what is there now
    }
    if (!hasMark(file->handle.Get())) {
      file->handle.Reset(); // this handle must not keep the old file in place
      bool exists = false;
      if (ErrorPtr err = placeMarkedFile(path, sa, true, &exists)) {
        return Fail(err);
      }
      continue;
    }
    // One the plugin made whose list an administrator changed since: put back in place.
    if (ErrorPtr err = repairAccessList(file->handle.Get(), sd->Get(), path)) {
      return Fail(err);
    }
    return FilePtr(new File(std::move(file->handle), path));
  }
  return Fail(NewError(path + ": the lock file kept being replaced while it was opened"));
}

Result<bool> StillAtPath(const File& file) {
  BY_HANDLE_FILE_INFORMATION held{};
  if (!::GetFileInformationByHandle(file.handle_.Get(), &held)) {
    return Fail(win::LastError("stat", file.path_));
  }
  const win::ScopedHandle now(
      ::CreateFileW(win::Utf8ToWide(file.path_).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!now.IsValid()) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return false;
    }
    return Fail(win::LastError("open", file.path_, code));
  }
  BY_HANDLE_FILE_INFORMATION found{};
  if (!::GetFileInformationByHandle(now.Get(), &found)) {
    return Fail(win::LastError("stat", file.path_));
  }
  return found.dwVolumeSerialNumber == held.dwVolumeSerialNumber &&
         found.nFileIndexHigh == held.nFileIndexHigh && found.nFileIndexLow == held.nFileIndexLow;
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
