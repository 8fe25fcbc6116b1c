// Log levels and destinations, with their JSON forms.
#pragma once

#include <string_view>

namespace qrp::log {

// A level: `order` (larger lets more through), `name` (six characters, blank-filled) and
// `value` (its JSON text, quotes included). The zero value is unset and reads as INFO.
class LogLevel {
public:
  constexpr LogLevel() = default;
  constexpr LogLevel(int order, std::string_view name, std::string_view value)
      : order_(order), name_(name), value_(value) {}
  [[nodiscard]] constexpr int Order() const { return order_; }
  [[nodiscard]] constexpr std::string_view Name() const { return name_; }
  [[nodiscard]] constexpr std::string_view Value() const { return value_; }
  [[nodiscard]] constexpr bool IsSet() const { return !name_.empty(); }
  friend constexpr bool operator==(const LogLevel& a, const LogLevel& b) {
    return a.order_ == b.order_ && a.name_ == b.name_ && a.value_ == b.value_;
  }

private:
  int order_ = 0;
  std::string_view name_;
  std::string_view value_;
};

inline constexpr LogLevel LevelTrace{60, "TRACE ", "\"TRACE\""};
inline constexpr LogLevel LevelDebug{50, "DEBUG ", "\"DEBUG\""};
inline constexpr LogLevel LevelInfo{40, "INFO  ", "\"INFO\""};
inline constexpr LogLevel LevelWarn{30, "WARN  ", "\"WARN\""};
inline constexpr LogLevel LevelError{20, "ERROR ", "\"ERROR\""};
inline constexpr LogLevel LevelFatal{10, "FATAL ", "\"FATAL\""};
inline constexpr LogLevel LevelOff{0, "OFF   ", "\"OFF\""};

// Decodes the raw JSON token of a level (trimmed, upper-cased, compared quotes included);
// anything unrecognised gives INFO. Never fails.
[[nodiscard]] LogLevel LogLevelFromJSON(std::string_view rawToken);

// A destination: `order` and `value` (JSON text, quotes included). Valid when order is 1..4.
class Destination {
public:
  constexpr Destination() = default;
  constexpr Destination(int order, std::string_view value) : order_(order), value_(value) {}
  [[nodiscard]] constexpr int Order() const { return order_; }
  [[nodiscard]] constexpr std::string_view Value() const { return value_; }
  [[nodiscard]] constexpr bool IsValid() const { return order_ >= 1 && order_ <= 4; }
  friend constexpr bool operator==(const Destination& a, const Destination& b) {
    return a.order_ == b.order_ && a.value_ == b.value_;
  }

private:
  int order_ = 0;
  std::string_view value_;
};

inline constexpr Destination DestinationFile{1, "\"FILE\""};
inline constexpr Destination DestinationStdout{2, "\"STDOUT\""};
inline constexpr Destination DestinationStderr{3, "\"STDERR\""};
inline constexpr Destination DestinationDiscard{4, "\"DISCARD\""};
inline constexpr Destination DestinationMemory{2, "\"MEMORY\""};

// Same rule as LogLevelFromJSON against FILE, STDOUT, STDERR and DISCARD; no match gives FILE.
[[nodiscard]] Destination DestinationFromJSON(std::string_view rawToken);

} // namespace qrp::log
