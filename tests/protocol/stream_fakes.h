// Byte streams for transport tests: a source that hands out its bytes in small pieces and
// counts what was taken, and streams that fail.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "protocol/stream.h"

namespace qrp::protocol::testing {

class PieceReader final : public Reader {
public:
  PieceReader(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  Result<std::size_t> Read(std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), piece_, data_.size() - pos_});
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  [[nodiscard]] std::size_t Taken() const { return pos_; }

private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Hands out its bytes, then fails instead of reporting the end.
class BrokenReader final : public Reader {
public:
  explicit BrokenReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buffer) override {
    if (pos_ == data_.size()) {
      return Fail(NewError("read: connection reset"));
    }
    const std::size_t n = std::min(buffer.size(), data_.size() - pos_);
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

private:
  std::string data_;
  std::size_t pos_ = 0;
};

class BrokenWriter final : public Writer {
public:
  ErrorPtr Write(std::string_view) override { return NewError("write: broken pipe"); }
};

} // namespace qrp::protocol::testing
