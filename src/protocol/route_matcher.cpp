// Request-target decoding and path template matching.
#include "protocol/route_matcher.h"

#include "base/format.h"

namespace qrp::protocol {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      std::string bad(s.substr(i, 3));
      return Fail(Errorf("invalid URL escape %q", bad));
    }
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string regexEscape(std::string_view s) {
  static constexpr std::string_view special = R"(\^$.|?*+()[]{}/)";
  std::string out;
  for (char c : s) {
    if (special.find(c) != std::string_view::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

} // namespace

Result<std::string> DecodedTargetPath(std::string_view target) {
  std::string_view raw = target.substr(0, target.find('?'));
  if (raw == "*") {
    return std::string(raw);
  }
  if (!raw.starts_with('/')) {
    std::size_t colon = 0;
    while (colon < raw.size() && isSchemeChar(raw[colon], colon == 0)) {
      ++colon;
    }
    if (colon == 0 || colon >= raw.size() || raw[colon] != ':') {
      return Fail(NewError("invalid URI for request"));
    }
    std::string_view rest = raw.substr(colon + 1);
    if (!rest.starts_with("//")) {
      return std::string(); // opaque URI: no path
    }
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    raw = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return percentDecode(raw);
}

PathTemplate::PathTemplate(std::string_view tpl) : literal_(tpl) {
  if (!tpl.starts_with('/')) {
    return;
  }
  if (tpl.find_first_of("{}") == std::string_view::npos) {
    valid_ = true;
    return;
  }
  hasVars_ = true;
  std::string pattern;
  std::size_t pos = 0;
  while (pos < tpl.size()) {
    const std::size_t open = tpl.find('{', pos);
    const std::size_t close = tpl.find('}', pos);
    if (open == std::string_view::npos) {
      if (close != std::string_view::npos) {
        return; // unbalanced braces
      }
      pattern += regexEscape(tpl.substr(pos));
      break;
    }
    if (close == std::string_view::npos || close < open) {
      return;
    }
    pattern += regexEscape(tpl.substr(pos, open - pos));
    const std::string_view var = tpl.substr(open + 1, close - open - 1);
    const std::size_t sep = var.find(':');
    std::string name(var.substr(0, sep));
    std::string varPattern = sep == std::string_view::npos ? "[^/]+" : std::string(var.substr(sep + 1));
    if (name.empty() || varPattern.empty()) {
      return;
    }
    try {
      // Groups inside a variable's pattern would shift the captures of the others.
      if (std::regex(varPattern).mark_count() != 0) {
        return;
      }
    } catch (const std::regex_error&) {
      return;
    }
    names_.push_back(std::move(name));
    pattern += "(" + varPattern + ")";
    pos = close + 1;
  }
  try {
    regex_ = std::regex(pattern);
  } catch (const std::regex_error&) {
    return;
  }
  valid_ = true;
}

std::optional<std::map<std::string, std::string>> PathTemplate::Match(std::string_view path) const {
  if (!valid_) {
    return std::nullopt;
  }
  if (!hasVars_) {
    if (path != literal_) {
      return std::nullopt;
    }
    return std::map<std::string, std::string>{};
  }
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(path.begin(), path.end(), m, regex_)) {
    return std::nullopt;
  }
  std::map<std::string, std::string> vars;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    vars[names_[i]] = m[i + 1].str();
  }
  return vars;
}

} // namespace qrp::protocol
