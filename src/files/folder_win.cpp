// Folder on Windows. Every folder and file is opened with FILE_FLAG_OPEN_REPARSE_POINT, so a
// junction, symbolic link or mount point is opened as itself and then refused. A held folder is
// opened without FILE_SHARE_DELETE: neither it nor any folder above it can be renamed or removed
// while it is held, so the path below it keeps naming what was checked.
//
// Removal examines every entry without following it; a reparse point is removed as the entry
// itself, never its target. Read-only attributes are cleared before deleting.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/win/last_error.h"
#include "base/win/scoped_handle.h"
#include "base/win/unicode.h"
#include "files/folder.h"
#include "files/folder_rules.h"
#include "files/win/folder_impl.h"
#include "files/win/folder_security.h"

namespace qrp::files {

struct FileLock::Impl {
  win::ScopedHandle handle;
};

namespace {

constexpr DWORD kReadChunk = 256 * 1024;

using win::ScopedHandle;

bool missing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// The entry itself, never what a reparse point names.
HANDLE openEntry(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                 DWORD flags) {
  return ::CreateFileW(path.c_str(), access, share, nullptr, disposition,
                       flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

using Clock = std::chrono::steady_clock;

// A removal enters at most this many levels at a time; a folder deeper than that is moved up
// into the top folder of the removal under a fresh name and emptied from there, so a tree of any
// depth is removed and no path grows past what the system takes.
constexpr std::size_t kMaxHeldLevels = 64;

// The path with the prefix that lets it be longer than MAX_PATH ("\\?\C:\..." or
// "\\?\UNC\server\share\...").
Result<std::wstring> longPathOf(const std::wstring& path, const std::string& shown) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) {
      return Fail(win::LastError("GetFullPathName", shown));
    }
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  if (full.rfind(L"\\\\?\\", 0) == 0) {
    return full;
  }
  if (full.rfind(L"\\\\", 0) == 0) {
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  return L"\\\\?\\" + full;
}

std::string shownOf(const std::wstring& longPath) {
  if (longPath.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    return win::WideToUtf8(L"\\\\" + longPath.substr(8));
  }
  if (longPath.rfind(L"\\\\?\\", 0) == 0) {
    return win::WideToUtf8(longPath.substr(4));
  }
  return win::WideToUtf8(longPath);
}

struct Entry {
  std::wstring name;
  DWORD attrs;
};

// The entries of a folder ("." and ".." left out); collected first, since deleting while
// enumerating is not defined for every file system.
Result<std::vector<Entry>> listEntries(const std::wstring& dir) {
  std::vector<Entry> entries;
  WIN32_FIND_DATAW data;
  const win::ScopedFindHandle find(::FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic,
                                                      &data, FindExSearchNameMatch, nullptr, 0));
  if (!find.IsValid()) {
    const DWORD code = ::GetLastError();
    if (missing(code)) {
      return entries;
    }
    return Fail(win::LastError("FindFirstFile", shownOf(dir), code));
  }
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") {
      entries.push_back({name, data.dwFileAttributes});
    }
  } while (::FindNextFileW(find.Get(), &data));
  return entries;
}

bool descends(DWORD attrs) {
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Removes one entry that is not descended into (a file, a junction or a link as itself, or an
// emptied folder); a missing one is no failure.
ErrorPtr removeOne(const std::wstring& path, DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_READONLY) {
    ::SetFileAttributesW(path.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  const bool isDir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // RemoveDirectoryW on a junction or directory link removes the link, not its target.
  const BOOL ok = isDir ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
  if (!ok) {
    const DWORD code = ::GetLastError();
    if (!missing(code)) {
      return win::LastError(isDir ? "RemoveDirectory" : "DeleteFile", shownOf(path), code);
    }
  }
  return nullptr;
}

struct RemovalLevel {
  std::wstring path;
  DWORD attrs;
  std::vector<Entry> entries;
  std::size_t next = 0;
  bool receivedMoved = false;
};

// Removes `path` (a long path) with everything below it, level by level without recursion,
// checking the deadline at every step; what is removed stays removed, so a removal cut short
// goes on where it stopped the next time. A failing entry is passed over and reported at the
// end.
ErrorPtr removeEntry(const std::wstring& path, DWORD attrs, Clock::time_point deadline) {
  if (Clock::now() > deadline) {
    return WrapError("remove " + shownOf(path) + ": " + ErrRemoveDeadline()->Text(),
                     ErrRemoveDeadline());
  }
  if (!descends(attrs)) {
    return removeOne(path, attrs);
  }
  ErrorPtr first;
  const auto note = [&first](ErrorPtr err) {
    if (err && !first) {
      first = std::move(err);
    }
  };
  std::vector<RemovalLevel> levels;
  const auto enter = [&](const std::wstring& dir, DWORD dirAttrs) {
    auto entries = listEntries(dir);
    if (!entries) {
      note(entries.error());
    }
    levels.push_back(
        {dir, dirAttrs, entries ? std::move(*entries) : std::vector<Entry>{}, 0, false});
  };
  enter(path, attrs);
  std::uint64_t moved = 0;
  while (!levels.empty()) {
    if (Clock::now() > deadline) {
      return WrapError("remove " + shownOf(levels.back().path) + ": " + ErrRemoveDeadline()->Text(),
                       ErrRemoveDeadline());
    }
    RemovalLevel& level = levels.back();
    if (level.next == level.entries.size()) {
      if (level.receivedMoved) {
        auto entries = listEntries(level.path);
        if (!entries) {
          note(entries.error());
        }
        level.entries = entries ? std::move(*entries) : std::vector<Entry>{};
        level.next = 0;
        level.receivedMoved = false;
        continue;
      }
      const std::wstring done = level.path;
      const DWORD doneAttrs = level.attrs;
      levels.pop_back();
      note(removeOne(done, doneAttrs));
      continue;
    }
    const Entry entry = level.entries[level.next++];
    const std::wstring child = level.path + L"\\" + entry.name;
    if (!descends(entry.attrs)) {
      note(removeOne(child, entry.attrs));
      continue;
    }
    if (levels.size() >= kMaxHeldLevels) {
      RemovalLevel& top = levels.front();
      for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::wstring target = top.path + L"\\+deep-" + std::to_wstring(moved++);
        if (::MoveFileExW(child.c_str(), target.c_str(), 0)) {
          top.receivedMoved = true;
          break;
        }
        const DWORD code = ::GetLastError();
        if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) {
          note(win::LastError("rename", shownOf(child), code));
          break;
        }
      }
      continue;
    }
    enter(child, entry.attrs);
  }
  return first;
}

// A folder made here is the system's and the administrators' alone: its own protected list
// (winsec::kPrivateFolderSddl), nothing taken from the folder it is made in (a work root below
// Program Files lets every user read), and passed on to everything made inside it.
// ERROR_SUCCESS, or the error of the failed step.
DWORD makePrivateFolder(const std::wstring& wide) {
  auto security = winsec::PrivateFolderSecurity();
  if (!security) {
    return ERROR_INVALID_SECURITY_DESCR;
  }
  return winsec::MakeFolder(wide, **security);
}

// Drops a folder's own protected list: from now on it has the rules the folder above it passes
// on, and so has everything already inside it.
ErrorPtr inheritFromParent(const std::wstring& wide, const std::string& shown) {
  // The folder is held without share-delete, so the path still names it.
  const ScopedHandle h(openEntry(wide, READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!h.IsValid()) {
    return win::LastError("open", shown);
  }
  ACL none{};
  if (!::InitializeAcl(&none, sizeof none, ACL_REVISION)) {
    return win::LastError("InitializeAcl", shown);
  }
  const DWORD rc = ::SetSecurityInfo(
      h.Get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, &none, nullptr);
  return rc == ERROR_SUCCESS ? nullptr : win::LastError("SetSecurityInfo", shown, rc);
}

// Opens a folder for holding: the entry itself, refused when it is a reparse point or no folder.
Result<ScopedHandle> holdFolder(const std::wstring& wide, const std::string& shown) {
  ScopedHandle h(openEntry(wide, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS));
  if (!h.IsValid()) {
    return Fail(win::LastError("open", shown));
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h.Get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return Fail(win::LastError("stat", shown));
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Fail(win::LastError("open", shown, ERROR_CANT_ACCESS_FILE));
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Fail(win::LastError("open", shown, ERROR_DIRECTORY));
  }
  return h;
}

} // namespace

Folder::Folder() = default;
Folder::~Folder() = default;
Folder::Folder(Folder&&) noexcept = default;
Folder& Folder::operator=(Folder&&) noexcept = default;
Folder::Folder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

bool Folder::IsOpen() const {
  return impl_ && impl_->handle.IsValid();
}

const std::string& Folder::Path() const {
  static const std::string none;
  return impl_ ? impl_->path : none;
}

Result<Folder> Folder::Duplicate() const {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), impl_->handle.Get(), ::GetCurrentProcess(), &copy,
                         0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return Fail(win::LastError("duplicate handle", Path()));
  }
  auto impl = std::make_unique<Impl>();
  impl->handle = ScopedHandle(copy);
  impl->path = impl_->path;
  impl->wide = impl_->wide;
  return Folder(std::move(impl));
}

std::intptr_t Folder::ReleaseHandle() && {
  return impl_ ? reinterpret_cast<std::intptr_t>(impl_->handle.Release()) : -1;
}

Result<Folder> Folder::Open(const std::string& path) {
  const std::wstring wide = win::Utf8ToWide(path);
  // The anchor itself may be reached through links an administrator made.
  ScopedHandle h(::CreateFileW(wide.c_str(),
                               FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.IsValid()) {
    return Fail(win::LastError("open", path));
  }
  auto impl = std::make_unique<Impl>();
  impl->handle = std::move(h);
  impl->path = path;
  impl->wide = wide;
  return Folder(std::move(impl));
}

Result<Folder> Folder::Child(std::string_view name, bool* created) const {
  const std::string shown = Path() + "\\" + std::string(name);
  if (auto err = CheckElementName(name, shown)) {
    return Fail(err);
  }
  const std::wstring wide = impl_->wide + L"\\" + win::Utf8ToWide(name);
  if (created != nullptr) {
    *created = false;
    const DWORD code = makePrivateFolder(wide);
    if (code == ERROR_SUCCESS) {
      *created = true;
    } else if (code != ERROR_ALREADY_EXISTS) {
      return Fail(win::LastError("mkdir", shown, code));
    }
  }
  auto h = holdFolder(wide, shown);
  if (!h) {
    return Fail(h.error());
  }
  auto impl = std::make_unique<Impl>();
  impl->handle = std::move(*h);
  impl->path = shown;
  impl->wide = wide;
  return Folder(std::move(impl));
}

Result<std::string> Folder::ReadFile(std::string_view name, std::uint64_t maxBytes,
                                     Clock::time_point deadline) const {
  const std::string shown = Path() + "\\" + std::string(name);
  if (auto err = CheckElementName(name, shown)) {
    return Fail(err);
  }
  const std::wstring wide = impl_->wide + L"\\" + win::Utf8ToWide(name);
  // Backup semantics let a folder open too, so that it is refused below as no plain file.
  const ScopedHandle file(
      openEntry(wide, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!file.IsValid()) {
    return Fail(win::LastError("open", shown));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.Get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.Get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nNumberOfLinks != 1) {
    return Fail(WrapError("open " + shown + ": " + ErrNotPlainFile()->Text(), ErrNotPlainFile()));
  }
  const std::uint64_t size =
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > maxBytes) {
    return Fail(WrapError("read " + shown + ": " + ErrFileTooLarge()->Text(), ErrFileTooLarge()));
  }
  std::string content;
  // Nothing is set aside by the size the file claims: it grows with what is really read.
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    if (Clock::now() > deadline) {
      return Fail(WrapError("read " + shown + ": " + ErrReadDeadline()->Text(), ErrReadDeadline()));
    }
    DWORD got = 0;
    if (!::ReadFile(file.Get(), buffer.data(), kReadChunk, &got, nullptr)) {
      return Fail(win::LastError("read", shown));
    }
    if (got == 0) {
      return content;
    }
    if (content.size() + got > maxBytes) {
      return Fail(WrapError("read " + shown + ": " + ErrFileTooLarge()->Text(), ErrFileTooLarge()));
    }
    content.append(buffer.data(), got);
  }
}

Result<HeldFile> Folder::OpenFile(std::string_view name, std::uint64_t maxBytes,
                                  std::uint64_t* size) const {
  const std::string shown = Path() + "\\" + std::string(name);
  if (auto err = CheckElementName(name, shown)) {
    return Fail(err);
  }
  const std::wstring wide = impl_->wide + L"\\" + win::Utf8ToWide(name);
  // No write sharing: while the file is held, nobody can change its bytes. It may still be
  // renamed or deleted (which changes nothing about what is read through the handle), so that
  // the run's folders can be removed while an answer still holds it.
  ScopedHandle file(openEntry(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!file.IsValid()) {
    return Fail(win::LastError("open", shown));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.Get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.Get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nNumberOfLinks != 1) {
    return Fail(WrapError("open " + shown + ": " + ErrNotPlainFile()->Text(), ErrNotPlainFile()));
  }
  const std::uint64_t bytes =
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (bytes > maxBytes) {
    return Fail(WrapError("read " + shown + ": " + ErrFileTooLarge()->Text(), ErrFileTooLarge()));
  }
  *size = bytes;
  return HeldFile::adopt(reinterpret_cast<std::intptr_t>(file.Release()), shown);
}

ErrorPtr Folder::WriteNewFile(std::string_view name, std::string_view bytes) const {
  const std::string shown = Path() + "\\" + std::string(name);
  if (auto err = CheckElementName(name, shown)) {
    return err;
  }
  const std::wstring wide = impl_->wide + L"\\" + win::Utf8ToWide(name);
  // A stale entry goes as itself (DeleteFileW removes a file link, not its target); a folder or
  // junction in the way makes the exclusive create below fail.
  if (!::DeleteFileW(wide.c_str()) && !missing(::GetLastError())) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_ACCESS_DENIED) {
      return win::LastError("remove", shown, code);
    }
  }
  const ScopedHandle file(openEntry(wide, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
  if (!file.IsValid()) {
    return win::LastError("open", shown);
  }
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.Get(), bytes.data(), chunk, &written, nullptr)) {
      return win::LastError("write", shown);
    }
    bytes.remove_prefix(written);
  }
  return nullptr;
}

ErrorPtr Folder::ShareWithOwnerOf(const Folder&, std::initializer_list<std::string_view>) const {
  // The work root lets the users read (below Program Files, where it is kept, they may).
  return inheritFromParent(impl_->wide, impl_->path);
}

ErrorPtr Folder::RemoveTree(std::string_view name, Clock::time_point deadline) const {
  const std::string shown = Path() + "\\" + std::string(name);
  if (auto err = CheckElementName(name, shown)) {
    return err;
  }
  auto wide = longPathOf(impl_->wide + L"\\" + win::Utf8ToWide(name), shown);
  if (!wide) {
    return wide.error();
  }
  const DWORD attrs = ::GetFileAttributesW(wide->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    return missing(code) ? nullptr : win::LastError("GetFileAttributes", shown, code);
  }
  return removeEntry(*wide, attrs, deadline);
}

Result<std::vector<std::string>> Folder::Names() const {
  std::vector<std::string> names;
  WIN32_FIND_DATAW data;
  const win::ScopedFindHandle find(::FindFirstFileExW(
      (impl_->wide + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  if (!find.IsValid()) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) {
      return names;
    }
    return Fail(win::LastError("FindFirstFile", Path(), code));
  }
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") {
      names.push_back(win::WideToUtf8(name));
    }
  } while (::FindNextFileW(find.Get(), &data));
  return names;
}

Result<FileLock> Folder::LockFile(std::string_view name, bool create) const {
  const std::string shown = Path() + "\\" + std::string(name);
  if (auto err = CheckElementName(name, shown)) {
    return Fail(err);
  }
  const std::wstring wide = impl_->wide + L"\\" + win::Utf8ToWide(name);
  ScopedHandle file(openEntry(wide, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
  if (!file.IsValid()) {
    return Fail(win::LastError("open", shown));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.Get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.Get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return Fail(WrapError("open " + shown + ": " + ErrNotPlainFile()->Text(), ErrNotPlainFile()));
  }
  OVERLAPPED at{};
  if (!::LockFileEx(file.Get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &at)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION) {
      return Fail(WrapError("lock " + shown + ": " + ErrLockHeld()->Text(), ErrLockHeld()));
    }
    return Fail(win::LastError("LockFileEx", shown, code));
  }
  auto impl = std::make_unique<FileLock::Impl>();
  impl->handle = std::move(file);
  return FileLock(std::move(impl));
}

FileLock::FileLock() = default;
FileLock::~FileLock() = default;
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

bool FileLock::Held() const {
  return impl_ && impl_->handle.IsValid();
}

ErrorPtr Folder::GiveToOwnerOf(const Folder&) const {
  // A profile's rules give its user full control.
  return inheritFromParent(impl_->wide, impl_->path);
}

} // namespace qrp::files
