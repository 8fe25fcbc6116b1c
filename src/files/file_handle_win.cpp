#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "files/file_handle.h"

namespace qrp::files {
namespace {

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) {
    return {};
  }
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  }
  return out;
}

} // namespace

Result<FilePtr> OpenFile(const std::string& path, OpenMode mode) {
  if (mode == OpenMode::Read) {
    // "N": not inherited by child processes.
    errno = 0;
    FilePtr f(_wfopen(wide(path).c_str(), L"rbN"));
    if (!f) {
      return Fail(ErrnoError("open", path));
    }
    return f;
  }
  // A stale entry is removed as itself (DeleteFileW removes a link, not its target) and the
  // file is made anew, exclusively and without following a reparse point: an entry planted in
  // between makes the open fail instead of being written through.
  const std::wstring w = wide(path);
  if (!DeleteFileW(w.c_str())) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      return Fail(SystemError("remove", path,
                              std::error_code(static_cast<int>(code), std::system_category())));
    }
  }
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return Fail(
        SystemError("open", path, std::error_code(static_cast<int>(code), std::system_category())));
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    CloseHandle(h);
    return Fail(ErrnoError("open", path));
  }
  FilePtr f(_fdopen(fd, "w+b"));
  if (!f) {
    _close(fd);
    return Fail(ErrnoError("open", path));
  }
  return f;
}

std::filesystem::path FsPath(const std::string& utf8) {
  return std::filesystem::path(wide(utf8));
}

} // namespace qrp::files
