/*
 * Expands a format string from left to right into a caller's string, copying literal runs and
 * spending one argument per directive. FormatTo does the scanning and writes the fault markers,
 * while FmtArg::Append decides by kind whether a verb fits and returns false before writing
 * anything when it does not. That lets FormatTo put a clean marker in place, filled by
 * AppendTyped, which falls back on the 'v' form that each kind accepts. FormatArgs wraps this for
 * a fresh string and passes no cause slot, so %w is marked as a fault there.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>

namespace qrp {
namespace {

void appendInt(std::string& out, int64_t v) {
  // The longest int64_t text, "-9223372036854775808", has 20 characters, so the conversion cannot
  // run out of room and its error code needs no check. to_chars writes no terminator; r.ptr marks
  // the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest text that reads back to the same double, in the %v form ("1e+21", "0.5", "3").
void appendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  const double mag = std::fabs(v);
  // Zero is tested first because it would otherwise count as below 1e-4 and come out in exponent
  // form. 1e20 is written as 21 plain digits, 1e21 as "1e+21" and 0.00005 as "5e-05"; these limits
  // also keep fixed text well inside buf.
  auto fmt = (mag != 0 && (mag < 1e-4 || mag >= 1e21)) ? std::chars_format::scientific
                                                       : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  // Exponents are written with a sign and at least two digits.
  if (auto e = text.find('e'); e != std::string_view::npos) {
    out.append(text.substr(0, e + 1));
    std::string_view exp = text.substr(e + 1);
    char sign = '+';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) {
      sign = exp[0];
      exp.remove_prefix(1);
    }
    out += sign;
    if (exp.size() < 2) {
      out += '0';
    }
    out.append(exp);
    return;
  }
  out.append(text);
}

std::string_view typeName(FmtArg::Kind kind) {
  switch (kind) {
  case FmtArg::Kind::Text:
    return "string";
  case FmtArg::Kind::Signed:
    return "int";
  case FmtArg::Kind::Unsigned:
    return "uint";
  case FmtArg::Kind::Float:
    return "float64";
  case FmtArg::Kind::Bool:
    return "bool";
  case FmtArg::Kind::Err:
    return "error";
  case FmtArg::Kind::Custom:
    return "value";
  case FmtArg::Kind::Null:
    return "nil";
  }
  return "value";
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is invalid.
size_t utf8Length(std::string_view s, size_t i, char32_t& cp) {
  // The caller guarantees i < s.size(). cp may hold a partial value when 0 is returned, so it
  // counts only with a nonzero length.
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
    // 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Indexed by len, this gives the smallest code point that needs that many bytes. It refuses
  // overlong forms: C0 80 decodes to 0, below the 0x80 required of two bytes.
  static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

} // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = utf8Length(text, i, cp);
    // Only the one bad byte is escaped and skipped, so decoding resumes at the next byte and a
    // valid character right after it is kept.
    if (len == 0) {
      const auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      ++i;
      continue;
    }
    if (len > 1) {
      // Non-printable Unicode (C1 controls, line and paragraph separators, BOM) is escaped.
      if ((cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xAD) {
        char buf[12];
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(cp), 16);
        out += cp > 0xFFFF ? "\\U" : "\\u";
        const size_t width = cp > 0xFFFF ? 8 : 4;
        out.append(width - static_cast<size_t>(r.ptr - buf), '0');
        out.append(buf, r.ptr);
      } else {
        out.append(text.substr(i, len));
      }
      i += len;
      continue;
    }
    const char c = text[i++];
    switch (c) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '"':
      out += "\\\"";
      break;
    default:
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        out += "\\x";
        out += hex[static_cast<unsigned char>(c) >> 4];
        out += hex[static_cast<unsigned char>(c) & 15];
      } else {
        out += c;
      }
    }
  }
  out += '"';
}

// kind_ selects the one union member that may be read, so a new kind needs its own case here and
// in typeName. plus reaches only Custom values; the other kinds ignore it.
bool FmtArg::Append(std::string& out, char verb, bool plus) const {
  switch (kind_) {
  case Kind::Text:
    if (verb == 's' || verb == 'v') {
      out.append(text_);
      return true;
    }
    if (verb == 'q') {
      AppendQuoted(out, text_);
      return true;
    }
    return false;
  case Kind::Signed:
    if (verb == 'd' || verb == 'v') {
      appendInt(out, signed_);
      return true;
    }
    return false;
  case Kind::Unsigned:
    if (verb == 'd' || verb == 'v') {
      appendUint(out, unsigned_);
      return true;
    }
    return false;
  case Kind::Float:
    if (verb == 'v') {
      appendFloat(out, float_);
      return true;
    }
    return false;
  case Kind::Bool:
    if (verb == 'v') {
      out += bool_ ? "true" : "false";
      return true;
    }
    return false;
  case Kind::Err:
    // 'w' renders like 'v'. FormatTo lets it through only when it has a cause slot, and a null
    // error prints as "<nil>" instead of being dereferenced.
    if (verb == 's' || verb == 'v' || verb == 'w') {
      out += err_ ? err_->Text() : std::string("<nil>");
      return true;
    }
    if (verb == 'q') {
      AppendQuoted(out, err_ ? err_->Text() : std::string("<nil>"));
      return true;
    }
    return false;
  case Kind::Custom:
    if (verb == 's' || verb == 'v') {
      out += customFn_(custom_, plus);
      return true;
    }
    if (verb == 'q') {
      AppendQuoted(out, customFn_(custom_, plus));
      return true;
    }
    return false;
  case Kind::Null:
    if (verb == 'v' || verb == 's') {
      out += "<nil>";
      return true;
    }
    return false;
  }
  return false;
}

void FmtArg::AppendTyped(std::string& out) const {
  out.append(typeName(kind_));
  out += '=';
  // The result can be ignored because 'v' succeeds for each kind, so a marker is not nested inside
  // another one.
  Append(out, 'v', false);
}

void FormatTo(std::string& out, std::string_view format, std::span<const FmtArg> args,
              const Error** errCause) {
  // Index of the next unused argument; whatever remains from it after the scan is reported as
  // EXTRA.
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool plus = false;
    if (format[i] == '+') {
      plus = true;
      ++i;
      if (i >= format.size()) {
        out += "%!(NOVERB)";
        break;
      }
    }
    const char verb = format[i++];
    // "%%" uses no argument. "%+%" is not an escape and goes on as an unknown directive.
    if (verb == '%' && !plus) {
      out += '%';
      continue;
    }
    const bool known = verb == 's' || verb == 'd' || verb == 'v' || verb == 'q' ||
                       (verb == 'w' && errCause != nullptr);
    // This comes before the unknown-directive case, so "%z" with no argument left gives
    // "%!z(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // An unknown or unfitting directive still uses up its argument, which keeps the later
    // directives paired with theirs.
    const FmtArg& arg = args[next++];
    if (known && verb == 'w') {
      if (arg.kind() != FmtArg::Kind::Err) {
        out += "%!w(";
        arg.AppendTyped(out);
        out += ')';
        continue;
      }
      // The caller must set *errCause to null beforehand. A %w with a null error leaves it null,
      // so a later %w can still supply the cause.
      if (*errCause == nullptr) {
        *errCause = arg.error();
      }
    }
    if (!known || !arg.Append(out, verb, plus)) {
      out += "%!";
      out += verb;
      out += '(';
      arg.AppendTyped(out);
      out += ')';
    }
  }
  // "x" with the arguments 1 and 2 gives "x%!(EXTRA int=1, int=2)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) {
        out += ", ";
      }
      args[k].AppendTyped(out);
    }
    out += ')';
  }
}

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  // Only a size hint of 16 bytes per argument; longer values make the string grow.
  out.reserve(format.size() + 16 * args.size());
  FormatTo(out, format, args);
  return out;
}

} // namespace qrp
