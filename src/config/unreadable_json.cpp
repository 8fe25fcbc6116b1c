#include "config/unreadable_json.h"

#include <cmath>
#include <cstdlib>

namespace qrp::config {
namespace {

// A NUL character first: no configuration value starts that way.
constexpr std::string_view kMarker = "\\u0000qrp-unreadable-json-value:";
constexpr char kMarkerChars[] = "\0qrp-unreadable-json-value:";
constexpr std::string_view kMarkerValue(kMarkerChars, sizeof kMarkerChars - 1);

constexpr std::string_view kInvalidUtf8 = "invalid UTF-8";
constexpr std::string_view kLoneSurrogate = "a lone UTF-16 surrogate";
constexpr std::string_view kNumberRange = "a number out of range";

unsigned char byteAt(std::string_view text, size_t i) {
  return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
}

bool inRange(unsigned char b, unsigned char lo, unsigned char hi) {
  return b >= lo && b <= hi;
}

// The length of the well-formed UTF-8 sequence at i (RFC 3629), or 0.
size_t utf8Length(std::string_view text, size_t i) {
  const unsigned char b = byteAt(text, i);
  const auto cont = [&](size_t k) { return inRange(byteAt(text, i + k), 0x80, 0xBF); };
  if (b < 0x80) {
    return 1;
  }
  if (inRange(b, 0xC2, 0xDF)) {
    return cont(1) ? 2 : 0;
  }
  if (inRange(b, 0xE0, 0xEF)) {
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return inRange(byteAt(text, i + 1), lo, hi) && cont(2) ? 3 : 0;
  }
  if (inRange(b, 0xF0, 0xF4)) {
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return inRange(byteAt(text, i + 1), lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The four hexadecimal digits at i as a number, or -1.
long hex4(std::string_view text, size_t i) {
  if (i + 4 > text.size()) {
    return -1;
  }
  long value = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = text[k];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

struct StringScan {
  size_t end = std::string_view::npos; // index of the closing quote; npos when unterminated
  std::string_view problem = {};
};

// Scans the string whose opening quote is at `open`.
StringScan scanString(std::string_view text, size_t open) {
  StringScan scan;
  size_t i = open + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      scan.end = i;
      return scan;
    }
    if (c == '\\') {
      if (byteAt(text, i + 1) != 'u') {
        i += 2;
        continue;
      }
      const long unit = hex4(text, i + 2);
      i += 6;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const long low =
            byteAt(text, i) == '\\' && byteAt(text, i + 1) == 'u' ? hex4(text, i + 2) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 6;
        } else if (scan.problem.empty()) {
          scan.problem = kLoneSurrogate;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF && scan.problem.empty()) {
        scan.problem = kLoneSurrogate;
      }
      continue;
    }
    const size_t length = utf8Length(text, i);
    if (length == 0) {
      if (scan.problem.empty()) {
        scan.problem = kInvalidUtf8;
      }
      ++i;
      continue;
    }
    i += length;
  }
  return scan;
}

bool isNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

bool overflows(std::string_view number) {
  const std::string copy(number);
  return std::isinf(std::strtod(copy.c_str(), nullptr));
}

void appendMarker(std::string& out, std::string_view reason) {
  out.append("\"").append(kMarker).append(reason).append("\"");
}

} // namespace

std::string MaskUnreadableTokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int depth = 0;
  size_t i = 0;
  // Once the first value is complete the rest is copied as it is: the parser never reads it.
  const auto finish = [&](size_t from) {
    out.append(text.substr(from));
    return out;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      const StringScan scan = scanString(text, i);
      if (scan.end == std::string_view::npos) {
        return finish(i);
      }
      if (scan.problem.empty()) {
        out.append(text.substr(i, scan.end + 1 - i));
      } else {
        appendMarker(out, scan.problem);
      }
      i = scan.end + 1;
      if (depth == 0) {
        return finish(i);
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i;
      while (end < text.size() && isNumberChar(text[end])) {
        ++end;
      }
      const std::string_view number = text.substr(i, end - i);
      if (overflows(number)) {
        appendMarker(out, kNumberRange);
      } else {
        out.append(number);
      }
      i = end;
      if (depth == 0) {
        return finish(i);
      }
    } else {
      out += c;
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth <= 0) {
        return finish(i);
      }
    }
  }
  return out;
}

std::optional<std::string> UnreadableReason(const nlohmann::json& value) {
  if (!value.is_string()) {
    return std::nullopt;
  }
  const auto& text = value.get_ref<const std::string&>();
  if (!text.starts_with(kMarkerValue)) {
    return std::nullopt;
  }
  return text.substr(kMarkerValue.size());
}

} // namespace qrp::config
