// Standard streams on POSIX: plain reads and writes on descriptors 0 and 1.
#include <unistd.h>

#include "base/posix/eintr.h"
#include "protocol/standard_io.h"

namespace qrp::protocol {

namespace {

class StdinReader final : public Reader {
public:
  Result<std::size_t> Read(std::span<char> buffer) override {
    const ssize_t n =
        posix::RetryOnEintr([&] { return ::read(STDIN_FILENO, buffer.data(), buffer.size()); });
    if (n < 0) {
      return Fail(ErrnoError("read", "/dev/stdin"));
    }
    return static_cast<std::size_t>(n);
  }
};

class StdoutWriter final : public Writer {
public:
  ErrorPtr Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n =
          posix::RetryOnEintr([&] { return ::write(STDOUT_FILENO, data.data(), data.size()); });
      if (n < 0) {
        return ErrnoError("write", "/dev/stdout");
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return nullptr;
  }
};

} // namespace

ReaderPtr StandardIOReaderImpl::GetReader() const {
  return std::make_shared<StdinReader>();
}

WriterPtr StandardIOWriterImpl::GetWriter() const {
  return std::make_shared<StdoutWriter>();
}

} // namespace qrp::protocol
