#include "log/time_format.h"

#include <chrono>

namespace qrp::log {
namespace {

void appendDate(std::string& out, const CivilTime& c, char sep) {
  if (c.year < 0) {
    out += '-';
  }
  AppendDigits(out, static_cast<uint64_t>(c.year < 0 ? -c.year : c.year), 4);
  out += sep;
  AppendDigits(out, c.month, 2);
  out += sep;
  AppendDigits(out, c.day, 2);
}

void appendClock(std::string& out, const CivilTime& c) {
  AppendDigits(out, c.hour, 2);
  out += ':';
  AppendDigits(out, c.minute, 2);
  out += ':';
  AppendDigits(out, c.second, 2);
}

// ".045" for 45 ms; nothing for a whole second.
void appendTrimmedFraction(std::string& out, uint32_t nanos) {
  if (nanos == 0) {
    return;
  }
  int width = 9;
  while (nanos % 10 == 0) {
    nanos /= 10;
    --width;
  }
  out += '.';
  AppendDigits(out, nanos, width);
}

} // namespace

CivilTime SplitUTC(TimePoint t) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const auto sinceMidnight = ns - day;
  const auto secs = duration_cast<seconds>(sinceMidnight).count();
  return CivilTime{
      static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()),
      static_cast<unsigned>(ymd.day()),
      static_cast<unsigned>(secs / 3600),
      static_cast<unsigned>(secs / 60 % 60),
      static_cast<unsigned>(secs % 60),
      static_cast<uint32_t>((sinceMidnight - seconds(secs)).count()),
  };
}

void AppendDigits(std::string& out, uint64_t value, int width) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < 20);
  for (int i = n; i < width; ++i) {
    out += '0';
  }
  while (n > 0) {
    out += buf[--n];
  }
}

void AppendTextTime(std::string& out, TimePoint t) {
  const CivilTime c = SplitUTC(t);
  appendDate(out, c, '/');
  out += ' ';
  appendClock(out, c);
  out += '.';
  AppendDigits(out, c.nanos / 1000, 6);
}

void AppendPlainTime(std::string& out, TimePoint t) {
  const CivilTime c = SplitUTC(t);
  appendDate(out, c, '-');
  out += ' ';
  appendClock(out, c);
  appendTrimmedFraction(out, c.nanos);
  out += " +0000 UTC";
}

} // namespace qrp::log
