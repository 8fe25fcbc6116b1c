// Opening a file as itself on POSIX, for files whose name others may have planted something at:
// the held archive (files::HeldFile) and the environment lock file.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/error.h"
#include "base/posix/unique_fd.h"

namespace qrp::files {

struct PlainFile {
  posix::UniqueFd fd;
  struct stat status{}; // as fstat gave it right after the open
};

// Opens the file at path with `flags` (the access mode; O_CREAT makes it with `mode`), never
// through a symbolic link, never blocking on a FIFO, never as a controlling terminal,
// close-on-exec. Anything but a regular file with one name is refused with ErrNotPlainFile
// (files/folder.h): another name of it could lie anywhere, and what the caller does to the file
// would show there too. Other failures are the operating-system error of "open" or "fstat",
// naming the path.
[[nodiscard]] Result<PlainFile> OpenPlainFile(const std::string& path, int flags, mode_t mode = 0);

} // namespace qrp::files
