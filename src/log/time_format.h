// Time texts of log records, written digit by digit (no general date formatter, no locale),
// always in UTC. Never fail.
#pragma once

#include <cstdint>
#include <string>

#include "log/clock.h"

namespace qrp::log {

// Broken-down UTC time.
struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute, second;
  uint32_t nanos;
};
[[nodiscard]] CivilTime SplitUTC(TimePoint t);

// Appends value zero-filled to width digits (value must fit).
void AppendDigits(std::string& out, uint64_t value, int width);

// Text-record time column: 2024/03/05 14:07:09.045213
void AppendTextTime(std::string& out, TimePoint t);
// The plain form used inside "%+v" texts: 2024-03-05 14:07:09.045 +0000 UTC
void AppendPlainTime(std::string& out, TimePoint t);

} // namespace qrp::log
