#include "files/file_reader.h"

#include <cerrno>

namespace qrp::files {

Result<std::size_t> FileReader::Read(std::span<char> buf) {
  errno = 0;
  const std::size_t n = std::fread(buf.data(), 1, buf.size(), file_);
  if (n == 0 && std::ferror(file_) != 0) {
    return Fail(ErrnoError("read", path_));
  }
  return n;
}

} // namespace qrp::files
