// Table-driven Base64; the decoder follows the strict rules of Go's StdEncoding, including
// where it reports a fault, so that texts from either side read the same.
#include "base/base64.h"

#include <array>
#include <cstdint>

#include "base/format.h"

namespace qrp {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kSkip = 0xFE; // CR and LF
constexpr uint8_t kPad = 0xFD;

constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) {
    v = kInvalid;
  }
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  t['='] = kPad;
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = makeDecodeTable();

ErrorPtr illegalAt(size_t pos) {
  return NewError(Sprintf("illegal base64 data at input byte %d", static_cast<uint64_t>(pos)));
}

} // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.resize((data.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  char* o = out.data();
  size_t i = 0;
  const size_t whole = data.size() / 3 * 3;
  for (; i < whole; i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = kAlphabet[(v >> 18) & 0x3F];
    *o++ = kAlphabet[(v >> 12) & 0x3F];
    *o++ = kAlphabet[(v >> 6) & 0x3F];
    *o++ = kAlphabet[v & 0x3F];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) {
      v |= uint32_t{in[i + 1]} << 8;
    }
    *o++ = kAlphabet[(v >> 18) & 0x3F];
    *o++ = kAlphabet[(v >> 12) & 0x3F];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    *o++ = '=';
  }
  return out;
}

namespace {

// Decodes src[0, n) into dst and returns the length written. Every quantum is read whole before
// its bytes are written, and 4 symbols give at most 3 bytes, so dst may be src itself.
Result<size_t> decodeTo(const char* text, size_t n, char* dst) {
  const auto* src = reinterpret_cast<const uint8_t*>(text);
  size_t si = 0;
  size_t di = 0;
  auto put3 = [&](uint32_t v) {
    dst[di] = static_cast<char>(v >> 16);
    dst[di + 1] = static_cast<char>(v >> 8);
    dst[di + 2] = static_cast<char>(v);
    di += 3;
  };

  while (true) {
    // Fast path: four alphabet bytes in a row.
    while (si + 4 <= n) {
      const uint8_t a = kDecode[src[si]], b = kDecode[src[si + 1]], c = kDecode[src[si + 2]],
                    d = kDecode[src[si + 3]];
      if ((a | b | c | d) & 0xC0) {
        break;
      }
      put3((uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d);
      si += 4;
    }

    // Slow path: one quantum with newlines, padding and faults.
    uint8_t q[4] = {0, 0, 0, 0};
    size_t len = 4;
    for (size_t j = 0; j < 4; ++j) {
      if (si == n) {
        if (j == 0) {
          return di;
        }
        return Fail(illegalAt(si - j));
      }
      const uint8_t in = src[si++];
      const uint8_t v = kDecode[in];
      if (v < 64) {
        q[j] = v;
        continue;
      }
      if (v == kSkip) {
        --j;
        continue;
      }
      if (v != kPad || j < 2) {
        return Fail(illegalAt(si - 1));
      }
      if (j == 2) {
        // "==" is expected; the first "=" is consumed.
        while (si < n && kDecode[src[si]] == kSkip) {
          ++si;
        }
        if (si == n) {
          return Fail(illegalAt(n));
        }
        if (src[si] != '=') {
          return Fail(illegalAt(si - 1));
        }
        ++si;
      }
      while (si < n && kDecode[src[si]] == kSkip) {
        ++si;
      }
      if (si < n) {
        return Fail(illegalAt(si)); // data after the padding
      }
      len = j;
      break;
    }
    const uint32_t v =
        (uint32_t{q[0]} << 18) | (uint32_t{q[1]} << 12) | (uint32_t{q[2]} << 6) | q[3];
    if (len == 4) {
      put3(v);
      continue;
    }
    dst[di++] = static_cast<char>(v >> 16);
    if (len == 3) {
      dst[di++] = static_cast<char>(v >> 8);
    }
    return di;
  }
}

} // namespace

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  ErrorPtr err;
  out.resize_and_overwrite(text.size() / 4 * 3 + 3, [&](char* dst, size_t) -> size_t {
    auto n = decodeTo(text.data(), text.size(), dst);
    if (!n) {
      err = n.error();
      return 0;
    }
    return *n;
  });
  if (err) {
    return Fail(err);
  }
  return out;
}

ErrorPtr Base64DecodeInPlace(std::string& text) {
  auto n = decodeTo(text.data(), text.size(), text.data());
  if (!n) {
    return n.error();
  }
  text.resize(*n);
  return nullptr;
}

} // namespace qrp
