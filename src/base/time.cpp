/*
 * Converts instants between counts (nanoseconds since 1970, 100 ns ticks since year 1), civil
 * fields and text. An instant is kept as whole seconds plus a nanosecond part that is never
 * negative, so conversions from a count floor instead of truncating, which matters before 1970.
 * Formatting adds the zone offset to the seconds and then splits them into civil fields; parsing
 * checks the fields first and subtracts the offset last.
 */
#include "base/time.h"

#include <fmt/format.h>

namespace zundra {

namespace {
// Integer division truncates toward zero, so one is taken off when a remainder exists and the
// signs differ: floorDiv(-1, 86400) is 0 - 1 = -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

UtcTime UtcTime::now() { return fromUnixNanos(unixNanosNow()); }

UtcTime UtcTime::fromUnixNanos(int64_t ns) {
  UtcTime t;
  t.unixSeconds = floorDiv(ns, 1000000000);
  // Flooring keeps this in 0..999999999: ns = -1 gives second -1 and nanos -1 + 1000000000 =
  // 999999999.
  t.nanos = static_cast<int32_t>(ns - t.unixSeconds * 1000000000);
  return t;
}

UtcTime UtcTime::fromTicks(int64_t ticks) {
  UtcTime t;
  int64_t secs = floorDiv(ticks, 10000000);
  // The constant is negative: it moves the origin from year 1 to 1970, so tick 0 becomes the zero
  // time.
  t.unixSeconds = secs + kZeroTimeUnixSeconds;
  t.nanos = static_cast<int32_t>((ticks - secs * 10000000) * 100);
  return t;
}

int64_t unixNanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t ticksFromUnixNanos(int64_t unixNanos) { return kUnixEpochTicks + floorDiv(unixNanos, 100); }
// The product fits int64_t only for about 1678..2262, so the zero time's ticks must not be passed
// here.
int64_t unixNanosFromTicks(int64_t ticks) { return (ticks - kUnixEpochTicks) * 100; }

CivilDateTime civilFromUnixSeconds(int64_t unixSeconds) {
  using namespace std::chrono;
  int64_t days = floorDiv(unixSeconds, 86400);
  // Lies in 0..86399 even before 1970: unixSeconds = -1 gives day -1 and rem 86399, read as
  // 1969-12-31 23:59:59.
  int64_t rem = unixSeconds - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  CivilDateTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem / 60) % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

int64_t unixSecondsFromCivil(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  // Nothing is checked here, so callers pass a month in 1..12; a day past the month's end runs on
  // into the next month.
  sys_days d{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
             std::chrono::day{static_cast<unsigned>(day)}};
  // Widened before multiplying, since the seconds of dates after January 2038 exceed 32 bits.
  return static_cast<int64_t>(d.time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 + second;
}

namespace {
// "2006-01-02T15:04:05.999999999" of the civil reading shifted by `offsetSeconds`, then the zone.
std::string formatRfc3339At(const UtcTime& t, int32_t offsetSeconds) {
  CivilDateTime c = civilFromUnixSeconds(t.unixSeconds + offsetSeconds);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  if (t.nanos != 0) {
    // Padding keeps the leading zeros that carry the value: nanos 5000000 becomes "005000000",
    // then ".005". As nanos is not zero, a digit remains.
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offsetSeconds == 0) {
    out += "Z";
  } else {
    // The sign is printed on its own, so the division works on the magnitude: -19800 gives
    // "-05:30".
    int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    out += fmt::format("{}{:02d}:{:02d}", offsetSeconds < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
  }
  return out;
}
}  // namespace

std::string formatRfc3339Utc(const UtcTime& t) { return formatRfc3339At(t, 0); }

std::string formatRfc3339Local(const LocalTime& t) { return formatRfc3339At(t.utc, t.offsetSeconds); }

Result<UtcTime> parseRfc3339(std::string_view s) {
  auto bad = [&] { return Error(fmt::format("parsing time \"{}\": invalid RFC 3339 time", s)); };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test must come before the fixed indexes. Twenty is the shortest valid text: 19
  // characters up to the seconds, plus "Z".
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return bad();
  {
    using namespace std::chrono;
    year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                       std::chrono::day{static_cast<unsigned>(d)}};
    // Catches days the month does not have, such as February 30; a leap second (60) was already
    // refused above.
    if (!ymd.ok()) return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so the value is truncated and cannot
      // overflow.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction to nanoseconds: ".5" holds 5 after one digit, and eight more factors
    // of ten give 500000000.
    for (size_t k = digits; k < 9; ++k) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    offset = 0;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!num(pos + 1, 2, oh) || !num(pos + 4, 2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  UtcTime t;
  // The fields are local readings, ahead of UTC by the offset: 12:00+08:00 becomes 04:00 UTC.
  t.unixSeconds = unixSecondsFromCivil(y, mo, d, h, mi, se) - offset;
  t.nanos = nanos;
  return t;
}

std::string formatLocalTimestamp(const LocalTime& t) {
  CivilDateTime c = t.civil();
  // Dividing by 100 truncates to 100 ns units, and the fraction keeps all seven digits even when
  // zero.
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:07d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second, t.utc.nanos / 100);
  if (t.offsetSeconds == 0) {
    out += "Z";
  } else {
    int off = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
    out += fmt::format("{}{:02d}:{:02d}", t.offsetSeconds < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
  }
  return out;
}

std::string formatCompactDate(const LocalTime& t) {
  CivilDateTime c = t.civil();
  return fmt::format("{:04d}{:02d}{:02d}", c.year, c.month, c.day);
}

}  // namespace zundra
