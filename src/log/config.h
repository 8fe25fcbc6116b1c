// The logger configuration record and the accessors that apply its defaults. Accessors that
// apply a default store it back into the record (so a configuration reads back what was used).
// Reading a configuration from JSON fails only on malformed JSON or a value of the wrong type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "log/level.h"

namespace qrp::log {

// The record format: exactly "JSON" selects JSON records; any other text selects text records.
using LogFormat = std::string;
inline constexpr std::string_view FormatJSON = "JSON";
inline constexpr std::string_view FormatText = "Text";

struct Config {
  std::string Name{};                  // "name": registry key
  std::string FileName{};              // "filename"
  int64_t MaxSize = 0;                 // "maxsize": megabytes
  int64_t MaxAge = 0;                  // "maxage": days
  int64_t MaxBackups = 0;              // "maxbackups"
  std::string ServiceName{};           // "servicename"
  std::string ServiceVersion{};        // "serviceversion"
  std::string ServiceOwner{};          // "serviceowner"
  std::string CommitSHA{};             // "commitid"
  std::string BuildNumber{};           // "buildnumber"
  std::string BuildVersion{};          // "buildversion"
  std::string CurrentEnvironment{};    // "environment"
  std::string Filler{};                // "filler": stands in for an unreadable host name
  qrp::log::LogLevel LogLevel{};       // "logLevel"
  qrp::log::Destination Destination{}; // "destination"
  qrp::log::LogFormat LogFormat{};     // "format"
  int RelativeCallDepth = 0;           // "RelativeCallDepth" (see log.h: positions are
                                       // always the calling line)

  // Name, or the process name (stored).
  std::string name();
  // FileName, or the file-name rule (stored): <invocation folder>/<process name>[-<Name
  // without blanks>].log, the suffix only when Name is not the process name.
  std::string fileName();
  int64_t maxSize();         // 20 when below 1 (stored)
  int64_t maxAge();          // 30 when below 1 (stored)
  int64_t maxBackups();      // 5 when below 1 (stored)
  std::string filler();      // "-" when empty (stored)
  std::string serviceName(); // the process name when empty (stored)
  // The destination; an invalid one becomes FILE (stored).
  qrp::log::Destination destination();
  // Stores "Text" into an empty LogFormat.
  void setLogFormat();
  // The threshold; INFO when unset (not stored).
  [[nodiscard]] qrp::log::LogLevel logLevel() const;
  [[nodiscard]] bool isJSON() const { return LogFormat == FormatJSON; }
  [[nodiscard]] Config Clone() const { return *this; }
};

// Reads a configuration from a JSON object with the keys above (a key matches exactly, else
// without regard to letter case; a missing key or null leaves the field empty). Fails on
// malformed JSON, a value that is not an object, or a field of the wrong type.
[[nodiscard]] Result<Config> ConfigFromJSON(std::string_view text);

} // namespace qrp::log
