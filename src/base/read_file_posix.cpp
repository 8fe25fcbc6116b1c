// POSIX file reading with open/read; the descriptor is closed on every path.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/read_file.h"

namespace qrp {
namespace {

struct FdCloser {
  void operator()(const int* fd) const {
    ::close(*fd);
    delete fd;
  }
};

} // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(ErrnoError("open", path));
  }
  const std::unique_ptr<int, FdCloser> guard(new int(fd));
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(ErrnoError("read", path));
    }
    if (n == 0) {
      return data;
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

} // namespace qrp
