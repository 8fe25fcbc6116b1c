// RemoveTree on Windows: every entry is examined without following it; a reparse point
// (junction, symbolic link, mount point) is removed as the entry itself, so its target is
// never touched. Read-only attributes are cleared before deleting.
#include <windows.h>

#include <string>

#include "base/path.h"
#include "rpa/remove_tree.h"

namespace qrp::rpa {
namespace {

constexpr int kMaxDepth = 256;

std::wstring widen(const std::string& s) {
  if (s.empty()) {
    return {};
  }
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

bool missing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

ErrorPtr winError(const char* op, const std::wstring& path, DWORD code) {
  std::string shown;
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()),
                                      nullptr, 0, nullptr, nullptr);
  shown.resize(static_cast<size_t>(n));
  ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), shown.data(), n,
                        nullptr, nullptr);
  return SystemError(op, shown, std::error_code(static_cast<int>(code), std::system_category()));
}

ErrorPtr removeEntry(const std::wstring& path, DWORD attrs, int depth);

ErrorPtr removeChildren(const std::wstring& dir, int depth) {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    return missing(code) ? nullptr : winError("FindFirstFile", dir, code);
  }
  ErrorPtr first;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") {
      continue;
    }
    if (auto err = removeEntry(dir + L"\\" + name, data.dwFileAttributes, depth + 1);
        err && !first) {
      first = err;
    }
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return first;
}

ErrorPtr removeEntry(const std::wstring& path, DWORD attrs, int depth) {
  if (attrs & FILE_ATTRIBUTE_READONLY) {
    ::SetFileAttributesW(path.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  const bool isDir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool isLink = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  ErrorPtr first;
  if (isDir && !isLink) {
    if (depth >= kMaxDepth) {
      return winError("remove", path, ERROR_FILENAME_EXCED_RANGE);
    }
    first = removeChildren(path, depth);
  }
  // RemoveDirectoryW on a junction or directory link removes the link, not its target.
  const BOOL ok = isDir ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
  if (!ok) {
    const DWORD code = ::GetLastError();
    if (!missing(code) && !first) {
      first = winError(isDir ? "RemoveDirectory" : "DeleteFile", path, code);
    }
  }
  return first;
}

} // namespace

ErrorPtr RemoveTree(const std::string& target) {
  const std::string cleaned = path::Clean(target);
  const std::string base = path::Base(cleaned);
  if (base == "." || base == ".." || base == "\\") {
    return NewError("remove " + target + ": not a removable folder");
  }
  const std::wstring wide = widen(cleaned);
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    return missing(code) ? nullptr : winError("GetFileAttributes", wide, code);
  }
  return removeEntry(wide, attrs, 0);
}

} // namespace qrp::rpa
