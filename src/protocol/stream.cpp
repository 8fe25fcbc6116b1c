// In-memory streams and reading a stream to its end.
#include "protocol/stream.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qrp::protocol {

Result<std::size_t> StringReader::Read(std::span<char> buffer) {
  const std::size_t n = std::min(buffer.size(), data_.size() - pos_);
  std::memcpy(buffer.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

ErrorPtr StringWriter::Write(std::string_view data) {
  data_.append(data);
  return nullptr;
}

ReaderPtr NewStringReader(std::string data) {
  return std::make_shared<StringReader>(std::move(data));
}

Result<std::string> ReadAll(Reader& reader) {
  std::string out;
  std::array<char, 4096> chunk{};
  for (;;) {
    auto n = reader.Read(chunk);
    if (!n) {
      return Fail(n.error());
    }
    if (*n == 0) {
      return out;
    }
    out.append(chunk.data(), *n);
  }
}

} // namespace qrp::protocol
