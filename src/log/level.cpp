/*
 * Decodes configuration tokens by normalising the text and comparing it with a fixed table,
 * falling back to a default when nothing matches.
 */
#include "log/level.h"

#include <array>
#include <cctype>
#include <string>

namespace qrp::log {
namespace {

// Strips blanks only outside the quotes: a token "warn" with blanks around it matches WARN, but a
// blank inside the quotes stays and prevents a match. The unsigned char casts matter because
// isspace and toupper are undefined for negative values.
std::string normalize(std::string_view raw) {
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front()))) {
    raw.remove_prefix(1);
  }
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back()))) {
    raw.remove_suffix(1);
  }
  std::string out(raw);
  for (char& c : out) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

} // namespace

LogLevel LogLevelFromJSON(std::string_view rawToken) {
  static constexpr std::array order = {LevelOff,  LevelFatal, LevelError, LevelWarn,
                                       LevelInfo, LevelDebug, LevelTrace};
  const std::string token = normalize(rawToken);
  for (const LogLevel& level : order) {
    if (token == level.Value()) {
      return level;
    }
  }
  return LevelInfo;
}

Destination DestinationFromJSON(std::string_view rawToken) {
  // DestinationMemory is not in this table, so its token decodes to FILE.
  static constexpr std::array order = {DestinationFile, DestinationStdout, DestinationStderr,
                                       DestinationDiscard};
  const std::string token = normalize(rawToken);
  for (const Destination& d : order) {
    if (token == d.Value()) {
      return d;
    }
  }
  return DestinationFile;
}

} // namespace qrp::log
