// libFuzzer target: Base64 decoding agrees with a plain reference decoder on every input
// (acceptance and bytes), reports a fault position inside the input, and encoding any bytes
// decodes back to them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "require.h"

using qrp::fuzz::Require;

namespace {

int symbolValue(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

// The rule written out the slow way: drop CR and LF; the rest is whole quanta of four symbols,
// the last of which may end in "=" or "=="; unused low bits are ignored.
std::optional<std::string> referenceDecode(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '\r' && c != '\n') {
      s.push_back(c);
    }
  }
  if (s.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t q = 0; q < s.size(); q += 4) {
    const bool last = q + 4 == s.size();
    int pad = 0;
    if (last && s[q + 3] == '=') {
      pad = s[q + 2] == '=' ? 2 : 1;
    }
    unsigned v = 0;
    for (int j = 0; j < 4; ++j) {
      const int sym = j < 4 - pad ? symbolValue(s[q + j]) : 0;
      if (sym < 0) {
        return std::nullopt;
      }
      v = (v << 6) | static_cast<unsigned>(sym);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) {
      out.push_back(static_cast<char>(v >> 8));
    }
    if (pad < 1) {
      out.push_back(static_cast<char>(v));
    }
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto decoded = qrp::Base64Decode(text);
  const auto want = referenceDecode(text);
  Require(decoded.has_value() == want.has_value());
  if (decoded) {
    Require(*decoded == *want);
  } else {
    // "illegal base64 data at input byte N" with 0 <= N <= size.
    const std::string message = decoded.error()->Text();
    const std::string_view prefix = "illegal base64 data at input byte ";
    Require(message.starts_with(prefix));
    const std::string position = message.substr(prefix.size());
    Require(!position.empty() && position.find_first_not_of("0123456789") == std::string::npos);
    Require(position.size() <= 20 && std::stoull(position) <= size);
  }

  const std::string encoded = qrp::Base64Encode(text);
  Require(encoded.size() == (size + 2) / 3 * 4);
  auto back = qrp::Base64Decode(encoded);
  Require(back.has_value() && *back == text);
  return 0;
}
