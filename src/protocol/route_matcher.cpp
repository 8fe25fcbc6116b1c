// Request-target decoding and path template matching.
#include "protocol/route_matcher.h"

#include "base/format.h"

namespace qrp::protocol {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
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
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
    return true;
  if (first)
    return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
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
  // Variables are "{name}" and take one whole or partial path segment ([^/]+). Anything else
  // in braces (unbalanced, empty, or a "{name:pattern}" form) makes the template match nothing.
  std::size_t pos = 0;
  std::string literal;
  while (pos < tpl.size()) {
    const char c = tpl[pos];
    if (c == '}') {
      return;
    }
    if (c != '{') {
      literal += c;
      ++pos;
      continue;
    }
    const std::size_t close = tpl.find('}', pos);
    if (close == std::string_view::npos) {
      return;
    }
    const std::string_view name = tpl.substr(pos + 1, close - pos - 1);
    if (name.empty() || name.find_first_of("{:/") != std::string_view::npos) {
      return;
    }
    if (!pieces_.empty() && pieces_.back().variable && literal.empty()) {
      return; // two variables side by side cannot be told apart
    }
    pieces_.push_back(Piece{std::move(literal), false});
    literal.clear();
    pieces_.push_back(Piece{std::string(name), true});
    pos = close + 1;
  }
  pieces_.push_back(Piece{std::move(literal), false});
  valid_ = true;
}

// Matches pieces_[i..] against path[at..]; a variable takes the longest run without "/" that
// lets the rest match, as a greedy "[^/]+" would.
bool PathTemplate::matchFrom(std::size_t i, std::string_view path, std::size_t at,
                             std::map<std::string, std::string>& vars) const {
  if (i == pieces_.size()) {
    return at == path.size();
  }
  const Piece& piece = pieces_[i];
  if (!piece.variable) {
    return path.substr(at).starts_with(piece.text) &&
           matchFrom(i + 1, path, at + piece.text.size(), vars);
  }
  std::size_t end = path.find('/', at);
  if (end == std::string_view::npos) {
    end = path.size();
  }
  for (std::size_t stop = end; stop > at; --stop) {
    // The next literal must start right here: skip every other stop at once.
    const std::string& next = pieces_[i + 1].text;
    if (!next.empty() && path.substr(stop).substr(0, next.size()) != next) {
      continue;
    }
    if (matchFrom(i + 1, path, stop, vars)) {
      vars[piece.text] = std::string(path.substr(at, stop - at));
      return true;
    }
  }
  return false;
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
  std::map<std::string, std::string> vars;
  if (!matchFrom(0, path, 0, vars)) {
    return std::nullopt;
  }
  return vars;
}

} // namespace qrp::protocol
