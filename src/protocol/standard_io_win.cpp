// Standard streams on Windows: descriptors 0 and 1 switched to binary mode, so that CR LF
// framing and body bytes pass unchanged.
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <io.h>

#include "protocol/standard_io.h"

namespace qrp::protocol {

namespace {

constexpr int kStdin = 0;
constexpr int kStdout = 1;

class StdinReader final : public Reader {
public:
  StdinReader() { _setmode(kStdin, _O_BINARY); }

  Result<std::size_t> Read(std::span<char> buffer) override {
    const unsigned int want =
        static_cast<unsigned int>(buffer.size() > INT_MAX ? INT_MAX : buffer.size());
    const int n = _read(kStdin, buffer.data(), want);
    if (n < 0) {
      return Fail(ErrnoError("read", "stdin"));
    }
    return static_cast<std::size_t>(n);
  }
};

class StdoutWriter final : public Writer {
public:
  StdoutWriter() { _setmode(kStdout, _O_BINARY); }

  ErrorPtr Write(std::string_view data) override {
    while (!data.empty()) {
      const unsigned int chunk =
          static_cast<unsigned int>(data.size() > INT_MAX ? INT_MAX : data.size());
      const int n = _write(kStdout, data.data(), chunk);
      if (n < 0) {
        return ErrnoError("write", "stdout");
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
