// Path routing: a list of path templates tried in registration order against the decoded URL
// path of a request target. A template matches only the whole path: letter case, a trailing
// "/" and doubled "/" count, the query is ignored. Variables written in braces, "{name}" (one
// path segment) or "{name:pattern}", capture their part of the path. A template that does not
// begin with "/", or is malformed, never matches.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qrp::protocol {

// The percent-decoded path of a request target (origin, absolute or asterisk form), without
// the query. Fails on a malformed escape or a target that is not a request URI.
[[nodiscard]] Result<std::string> DecodedTargetPath(std::string_view target);

class PathTemplate {
public:
  explicit PathTemplate(std::string_view tpl);

  // The captured variables when the decoded path matches, else nothing.
  [[nodiscard]] std::optional<std::map<std::string, std::string>>
  Match(std::string_view path) const;

private:
  std::string literal_;
  bool valid_ = false;
  bool hasVars_ = false;
  struct Piece {
    std::string text; // literal text, or the variable's name
    bool variable;
  };
  bool matchFrom(std::size_t i, std::string_view path, std::size_t at,
                 std::map<std::string, std::string>& vars) const;

  std::vector<Piece> pieces_; // literal, variable, literal, ..., literal
};

} // namespace qrp::protocol
