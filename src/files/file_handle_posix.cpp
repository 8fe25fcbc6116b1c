#include <cerrno>

#include "files/file_handle.h"

namespace qrp::files {

Result<FilePtr> OpenFile(const std::string& path, OpenMode mode) {
  // "e": close-on-exec, so child processes started meanwhile do not inherit the descriptor.
  const char* flags = mode == OpenMode::Read ? "rbe" : "w+be";
  errno = 0;
  FilePtr f(std::fopen(path.c_str(), flags));
  if (!f) {
    return Fail(ErrnoError("open", path));
  }
  return f;
}

std::filesystem::path FsPath(const std::string& utf8) {
  return std::filesystem::path(utf8);
}

} // namespace qrp::files
