// Byte streams the protocol reads requests from and writes responses to: the standard streams
// in production, strings in tests. A Reader returns 0 bytes only at the end of the stream; a
// failing read or write is returned as an error, never thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qrp::protocol {

class Reader {
public:
  virtual ~Reader() = default;
  // Reads up to buffer.size() bytes; 0 means the end of the stream.
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> buffer) = 0;
  // The number of bytes the stream yields in all, when it knows it before the first read: such
  // a body is sent as it is read, with its length, instead of being read whole first.
  [[nodiscard]] virtual std::optional<std::uint64_t> Size() const { return std::nullopt; }
};

class Writer {
public:
  virtual ~Writer() = default;
  // Writes all of data or returns the error that stopped it.
  [[nodiscard]] virtual ErrorPtr Write(std::string_view data) = 0;
};

using ReaderPtr = std::shared_ptr<Reader>;
using WriterPtr = std::shared_ptr<Writer>;

// A reader over bytes held in memory.
class StringReader final : public Reader {
public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  [[nodiscard]] Result<std::size_t> Read(std::span<char> buffer) override;
  // Reads the rest of the data at once, without copying it: valid while the reader lives.
  [[nodiscard]] std::string_view ReadRest() {
    return std::string_view(data_).substr(std::exchange(pos_, data_.size()));
  }

private:
  std::string data_;
  std::size_t pos_ = 0;
};

// A writer that collects everything written into a string.
class StringWriter final : public Writer {
public:
  [[nodiscard]] ErrorPtr Write(std::string_view data) override;
  [[nodiscard]] const std::string& Data() const { return data_; }

private:
  std::string data_;
};

[[nodiscard]] ReaderPtr NewStringReader(std::string data);

// Reads the stream to its end. On a failing read the error is returned and what was read
// before it is lost.
[[nodiscard]] Result<std::string> ReadAll(Reader& reader);

} // namespace qrp::protocol
