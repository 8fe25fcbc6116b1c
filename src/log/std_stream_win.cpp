// Standard output and standard error as writers on Windows: each record is written with
// WriteFile under a lock, so records of different threads never interleave.
#include <windows.h>

#include <mutex>

#include "log/writer.h"

namespace qrp::log {
namespace {

class HandleWriter final : public Writer {
public:
  explicit HandleWriter(DWORD which) : which_(which) {}
  bool Write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    HANDLE h = GetStdHandle(which_);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
      return false;
    }
    while (!bytes.empty()) {
      const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
      DWORD written = 0;
      if (!WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) {
        return false;
      }
      bytes.remove_prefix(written);
    }
    return true;
  }

private:
  std::mutex mutex_;
  DWORD which_;
};

} // namespace

WriterPtr StandardOutput() {
  // Never destroyed: other threads may still log while the process ends.
  static auto* w = new WriterPtr(std::make_shared<HandleWriter>(STD_OUTPUT_HANDLE));
  return *w;
}

WriterPtr StandardError() {
  static auto* w = new WriterPtr(std::make_shared<HandleWriter>(STD_ERROR_HANDLE));
  return *w;
}

} // namespace qrp::log
