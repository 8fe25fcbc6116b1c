#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "base/win/last_error.h"
#include "base/win/scoped_handle.h"
#include "base/win/unicode.h"
#include "files/file_handle.h"

namespace qrp::files {

using win::Utf8ToWide;

Result<FilePtr> OpenFile(const std::string& path, OpenMode mode) {
  if (mode == OpenMode::Read) {
    // "N": not inherited by child processes.
    errno = 0;
    FilePtr f(_wfopen(Utf8ToWide(path).c_str(), L"rbN"));
    if (!f) {
      return Fail(ErrnoError("open", path));
    }
    return f;
  }
  // A stale entry is removed as itself (DeleteFileW removes a link, not its target) and the
  // file is made anew, exclusively and without following a reparse point: an entry planted in
  // between makes the open fail instead of being written through.
  const std::wstring w = Utf8ToWide(path);
  if (!DeleteFileW(w.c_str())) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      return Fail(win::LastError("remove", path, code));
    }
  }
  win::ScopedHandle h(CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
  if (!h.IsValid()) {
    return Fail(win::LastError("open", path));
  }
  const int fd =
      _open_osfhandle(reinterpret_cast<intptr_t>(h.Get()), _O_RDWR | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    return Fail(ErrnoError("open", path));
  }
  (void)h.Release(); // the descriptor owns the handle now
  FilePtr f(_fdopen(fd, "w+b"));
  if (!f) {
    _close(fd);
    return Fail(ErrnoError("open", path));
  }
  return f;
}

} // namespace qrp::files
