// Opening files by UTF-8 path as stdio streams, owned by a handle that closes them. The
// platform files hold the one call that differs (fopen with close-on-exec here, _wfopen with
// a UTF-16 path and no inheritance on Windows). Failures carry the operating system's error,
// e.g. "open /x/y: No such file or directory".
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "base/error.h"

namespace qrp::files {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

enum class OpenMode {
  Read,        // existing file, read only
  CreateWrite, // read-write, created if absent (0666 less the umask), truncated if present
};

[[nodiscard]] Result<FilePtr> OpenFile(const std::string& path, OpenMode mode);

} // namespace qrp::files
