#include "base/json_escape.h"

#include <array>
#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace qrp {
namespace {

// Bytes below 0x80 that are copied as they are.
constexpr std::array<bool, 128> kPlainASCII = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return t;
}();

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How far from pos the text is plain, checked 16 bytes at a time; the rest of the run, shorter
// than 16 bytes, is left to the caller's byte loop.
size_t plainPrefix(std::string_view text, size_t pos) {
#if defined(__SSE2__) || defined(_M_X64)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i specials[] = {_mm_set1_epi8('"'), _mm_set1_epi8('\\'), _mm_set1_epi8('<'),
                              _mm_set1_epi8('>'), _mm_set1_epi8('&')};
  while (pos + 16 <= text.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
    // Signed: bytes from 0x80 on are negative, so this also finds the start of UTF-8 sequences.
    __m128i hit = _mm_cmplt_epi8(v, space);
    for (const __m128i& c : specials) {
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, c));
    }
    if (_mm_movemask_epi8(hit) != 0) {
      break;
    }
    pos += 16;
  }
#else
  (void)text;
#endif
  return pos;
}

void appendEscapedASCII(std::string& out, unsigned char c) {
  switch (c) {
  case '"':
    out += "\\\"";
    return;
  case '\\':
    out += "\\\\";
    return;
  case '\b':
    out += "\\b";
    return;
  case '\f':
    out += "\\f";
    return;
  case '\n':
    out += "\\n";
    return;
  case '\r':
    out += "\\r";
    return;
  case '\t':
    out += "\\t";
    return;
  case '<':
    out += "\\u003c";
    return;
  case '>':
    out += "\\u003e";
    return;
  case '&':
    out += "\\u0026";
    return;
  default: {
    constexpr std::string_view hex = "0123456789abcdef";
    out += "\\u00";
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  }
  }
}

// The length of a UTF-8 sequence starting with lead, and the range its second byte must lie in
// (the later ones lie in 0x80-0xBF); 0 for a byte that starts no sequence.
struct Lead {
  int length;
  uint8_t low;
  uint8_t high;
};

Lead leadOf(uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF)
    return {2, 0x80, 0xBF};
  if (b == 0xE0)
    return {3, 0xA0, 0xBF};
  if (b == 0xED)
    return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF)
    return {3, 0x80, 0xBF};
  if (b == 0xF0)
    return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3)
    return {4, 0x80, 0xBF};
  if (b == 0xF4)
    return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many bytes of text[pos..] form a valid sequence (its whole length), or, when it is
// invalid, minus the number of bytes to replace by one U+FFFD.
int sequenceAt(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const Lead lead = leadOf(byte(pos));
  if (lead.length == 0) {
    return -1;
  }
  for (int k = 1; k < lead.length; ++k) {
    if (pos + k >= text.size()) {
      return -k; // broken off by the end of the text
    }
    const uint8_t b = byte(pos + k);
    const uint8_t low = k == 1 ? lead.low : 0x80;
    const uint8_t high = k == 1 ? lead.high : 0xBF;
    if (b < low || b > high) {
      return -k;
    }
  }
  return lead.length;
}

} // namespace

void AppendJSONStringForWeb(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  size_t pos = 0;
  while (pos < text.size()) {
    // The longest run copied as it is.
    size_t end = plainPrefix(text, pos);
    while (end < text.size()) {
      const auto c = static_cast<uint8_t>(text[end]);
      if (c >= 0x80 || !kPlainASCII[c]) {
        break;
      }
      ++end;
    }
    out.append(text.data() + pos, end - pos);
    pos = end;
    if (pos == text.size()) {
      break;
    }
    const auto c = static_cast<uint8_t>(text[pos]);
    if (c < 0x80) {
      appendEscapedASCII(out, c);
      ++pos;
      continue;
    }
    const int n = sequenceAt(text, pos);
    if (n < 0) {
      out += kReplacement;
      pos += static_cast<size_t>(-n);
    } else if (n == 3 && c == 0xE2 && text[pos + 1] == '\x80' &&
               (text[pos + 2] == '\xA8' || text[pos + 2] == '\xA9')) {
      out += text[pos + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      pos += 3;
    } else {
      out.append(text.data() + pos, static_cast<size_t>(n));
      pos += static_cast<size_t>(n);
    }
  }
  out.push_back('"');
}

} // namespace qrp
