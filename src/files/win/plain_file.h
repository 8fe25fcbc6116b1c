// Opening a file as itself on Windows, for files whose name others may have planted something
// at: the held archive (files::HeldFile) and the environment lock file.
#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"
#include "base/win/scoped_handle.h"

namespace qrp::files {

struct PlainFile {
  win::ScopedHandle handle;
  bool existed = false; // OPEN_ALWAYS found the file there (ERROR_ALREADY_EXISTS)
};

// Opens the file at path with CreateFileW and the given access, sharing, disposition, flags and
// attributes (security, when given, applies to a file made here), adding
// FILE_FLAG_OPEN_REPARSE_POINT: a link or junction at the name is opened as itself and refused,
// never followed. Anything but a file on a disk that is neither a folder nor a reparse point and
// has one name is refused with ErrNotPlainFile (files/folder.h). Other failures are the system's
// error of "open" or "stat", naming the path.
[[nodiscard]] Result<PlainFile> OpenPlainFile(const std::string& path, DWORD access, DWORD share,
                                              DWORD disposition, DWORD flags,
                                              SECURITY_ATTRIBUTES* security = nullptr);

} // namespace qrp::files
