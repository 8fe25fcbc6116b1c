// POSIX file reading with open/read; the descriptor is closed on every path.
#include <fcntl.h>
#include <unistd.h>

#include "base/posix/eintr.h"
#include "base/posix/unique_fd.h"
#include "base/read_file.h"

namespace qrp {

// Appends chunks of up to 64 KiB until read returns 0, so the file's size is never needed up
// front.
Result<std::string> ReadWholeFile(const std::string& path) {
  const posix::UniqueFd fd(
      posix::RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.IsValid()) {
    return Fail(ErrnoError("open", path));
  }
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = posix::RetryOnEintr([&] { return ::read(fd.Get(), buf, sizeof buf); });
    if (n < 0) {
      // The error is built from errno before fd's destructor runs close, which could overwrite it.
      return Fail(ErrnoError("read", path));
    }
    if (n == 0) {
      return data;
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

} // namespace qrp
