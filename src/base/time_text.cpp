/*
 * Turns time points into text and back, with no locale or C library formatter involved. Formatting
 * splits the time into a UTC day and the time within it, then writes each field through putDigits.
 * Parsing moves one shared position through the text from left to right: each small reader checks
 * one piece and advances only when it matches, so the first mismatch ends the parse with an error
 * naming that part. Ranges are checked once the whole text has been read.
 */
#include "base/time_text.h"

#include <array>
#include <cstdint>

#include "base/format.h"

namespace qrp {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Collects the digits from the last to the first, then writes them in reverse, padded with zeros
// to width: 7 with width 2 gives "07". A longer number is not cut. v must not be negative.
void putDigits(std::string& out, int64_t v, int width) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 || n < width);
  while (n > 0) {
    out.push_back(tmp[--n]);
  }
}

// Reads exactly `width` digits at pos.
bool readDigits(std::string_view s, size_t& pos, int width, int& value) {
  if (pos + static_cast<size_t>(width) > s.size()) {
    return false;
  }
  value = 0;
  for (int i = 0; i < width; ++i) {
    const char c = s[pos + static_cast<size_t>(i)];
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + (c - '0');
  }
  pos += static_cast<size_t>(width);
  return true;
}

bool readLiteral(std::string_view s, size_t& pos, std::string_view lit) {
  // substr shortens at the end of the text, so a text that breaks off compares unequal; it throws
  // only if pos is past the end, which the readers never let happen.
  if (s.substr(pos, lit.size()) != lit) {
    return false;
  }
  pos += lit.size();
  return true;
}

template <size_t N>
bool readName(std::string_view s, size_t& pos, const std::array<std::string_view, N>& names,
              int& index) {
  for (size_t i = 0; i < N; ++i) {
    if (s.substr(pos, names[i].size()) == names[i]) {
      pos += names[i].size();
      index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

} // namespace

std::string FormatRFC3339Nano(system_clock::time_point t) {
  const auto ns = time_point_cast<nanoseconds>(t);
  // floor rounds towards the past, so inDay is never negative: half a second before 1970 falls on
  // 1969-12-31 at 23:59:59.5.
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const auto inDay = ns - day;
  const hh_mm_ss<nanoseconds> hms{inDay};

  std::string out;
  out.reserve(32);
  putDigits(out, static_cast<int>(ymd.year()), 4);
  out.push_back('-');
  putDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  putDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  putDigits(out, hms.hours().count(), 2);
  out.push_back(':');
  putDigits(out, hms.minutes().count(), 2);
  out.push_back(':');
  putDigits(out, hms.seconds().count(), 2);
  int64_t frac = hms.subseconds().count();
  if (frac != 0) {
    int digits = 9;
    // Each zero dropped also narrows the width, which keeps leading zeros: 50000000 ns becomes 5
    // with width 2, written ".05".
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    out.push_back('.');
    putDigits(out, frac, digits);
  }
  out.push_back('Z');
  return out;
}

Result<system_clock::time_point> ParseRFC1123Z(std::string_view text) {
  auto bad = [&text](std::string_view what) {
    return Fail(NewError(
        Sprintf("parsing time %q as \"Mon, 02 Jan 2006 15:04:05 -0700\": %s", text, what)));
  };
  size_t pos = 0;
  int weekday = 0, dayNum = 0, monthIndex = 0, yearNum = 0, hour = 0, minute = 0, second = 0,
      zoneHours = 0, zoneMinutes = 0;
  if (!readName(text, pos, kDays, weekday) || !readLiteral(text, pos, ", ")) {
    return bad("cannot parse the day name");
  }
  if (!readDigits(text, pos, 2, dayNum) || !readLiteral(text, pos, " ") ||
      !readName(text, pos, kMonths, monthIndex) || !readLiteral(text, pos, " ") ||
      !readDigits(text, pos, 4, yearNum) || !readLiteral(text, pos, " ")) {
    return bad("cannot parse the date");
  }
  if (!readDigits(text, pos, 2, hour) || !readLiteral(text, pos, ":") ||
      !readDigits(text, pos, 2, minute) || !readLiteral(text, pos, ":") ||
      !readDigits(text, pos, 2, second) || !readLiteral(text, pos, " ")) {
    return bad("cannot parse the time of day");
  }
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) {
    return bad("cannot parse the zone offset");
  }
  const bool west = text[pos++] == '-';
  if (!readDigits(text, pos, 2, zoneHours) || !readDigits(text, pos, 2, zoneMinutes)) {
    return bad("cannot parse the zone offset");
  }
  if (pos != text.size()) {
    return bad("extra text after the zone offset");
  }
  const year_month_day ymd{year{yearNum}, month{static_cast<unsigned>(monthIndex + 1)},
                           day{static_cast<unsigned>(dayNum)}};
  // Refuses dates such as 30 February, which sys_days would otherwise carry over into March.
  if (!ymd.ok()) {
    return bad("day out of range");
  }
  if (hour > 23 || minute > 59 || second > 59 || zoneMinutes > 59) {
    return bad("time of day out of range");
  }
  (void)weekday; // the day name is checked for form only, as the format's other readers do
  auto offset = hours{zoneHours} + minutes{zoneMinutes};
  if (west) {
    offset = -offset;
  }
  // The offset is how far local time is ahead of UTC, so it is subtracted: 15:00:00 -0700 has an
  // offset of minus 7 hours and gives 22:00:00 UTC.
  const auto local = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
  return time_point_cast<system_clock::duration>(local - offset);
}

} // namespace qrp
