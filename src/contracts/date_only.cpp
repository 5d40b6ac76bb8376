/*
 * Turns calendar dates into text, midnight instants and back. Parsing accepts only real dates,
 * while toTime also takes out-of-range parts such as the default zero date, which lets Before
 * order any two dates by their instants.
 */
#include "contracts/date_only.h"
#include "common/local_clock.h"

#include <chrono>

#include <fmt/format.h>

namespace zundra {

std::string DateOnly::String() const {
  return fmt::format("{:04d}-{:02d}-{:02d}", year, month, day);
}

UtcTime DateOnly::toTime() const {
  // Out-of-range parts are normalized the way a calendar library would (month 0 → December
  // of the year before, day 0 → last day of the month before), so the zero date sorts first.
  int64_t y = year;
  // Zero-based, so the year carries by floor division: month 0 gives m = -1, one year less, and
  // then m = 11, December.
  int64_t m = month - 1;
  y += m >= 0 ? m / 12 : (m - 11) / 12;
  m = ((m % 12) + 12) % 12;
  using namespace std::chrono;
  sys_days first{std::chrono::year{static_cast<int>(y)} / std::chrono::month{static_cast<unsigned>(m + 1)} / 1};
  // Day 0 steps back one day from the first.
  int64_t days = first.time_since_epoch().count() + (day - 1);
  UtcTime t;
  t.unixSeconds = days * 86400;
  t.nanos = 0;
  return t;
}

DateOnly DateOnlyFromTime(const LocalTime& t) {
  CivilDateTime c = t.civil();
  return DateOnly{c.year, c.month, c.day};
}

DateOnly Today() { return DateOnlyFromTime(localNow()); }

Result<DateOnly> ParseDateOnly(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Error(fmt::format("parsing time \"{}\" as \"2006-01-02\": {}", s, why));
  };
  auto digits = [&](size_t pos, size_t len, int& out) {
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, m, d;
  // The length is tested first, which makes the fixed indexes valid.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d))
    return fail("cannot parse");
  if (m < 1 || m > 12) return fail("month out of range");
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                     std::chrono::day{static_cast<unsigned>(d)}};
  if (d < 1 || !ymd.ok()) return fail("day out of range");
  return DateOnly{y, m, d};
}

// Dates with different fields can tie: 2024-02-30 normalizes to 2024-03-01, so neither lies before
// the other.
bool Before(const DateOnly& a, const DateOnly& b) { return a.toTime() < b.toTime(); }

}  // namespace zundra
