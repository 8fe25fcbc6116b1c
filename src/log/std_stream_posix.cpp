// Standard output and standard error as writers on POSIX: each record is written with write(2)
// under a lock, so records of different threads never interleave.
#include <unistd.h>

#include <mutex>

#include "base/posix/eintr.h"
#include "log/writer.h"

namespace qrp::log {
namespace {

class FdWriter final : public Writer {
public:
  explicit FdWriter(int fd) : fd_(fd) {}
  bool Write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    while (!bytes.empty()) {
      const ssize_t n =
          posix::RetryOnEintr([&] { return ::write(fd_, bytes.data(), bytes.size()); });
      if (n <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

private:
  std::mutex mutex_;
  int fd_;
};

} // namespace

WriterPtr StandardOutput() {
  // Never destroyed: other threads may still log while the process ends.
  static auto* w = new WriterPtr(std::make_shared<FdWriter>(STDOUT_FILENO));
  return *w;
}

WriterPtr StandardError() {
  static auto* w = new WriterPtr(std::make_shared<FdWriter>(STDERR_FILENO));
  return *w;
}

} // namespace qrp::log
