#pragma once
// Points in time as the protocols write them: UTC ticks (100 ns since 0001-01-01), RFC 3339
// with up to nine fractional digits, and the log's local timestamp with seven digits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zundra {

inline constexpr int64_t kUnixEpochTicks = 621355968000000000;  // ticks at 1970-01-01 UTC
inline constexpr int64_t kZeroTimeUnixSeconds = -62135596800;    // 0001-01-01 00:00:00 UTC

// A UTC instant with nanosecond precision. The default value is 0001-01-01T00:00:00Z,
// the "zero time" the protocols print for a never-set point in time.
struct UtcTime {
  int64_t unixSeconds = kZeroTimeUnixSeconds;
  int32_t nanos = 0;  // 0..999999999

  static UtcTime now();
  static UtcTime fromUnixNanos(int64_t ns);
  static UtcTime fromTicks(int64_t ticks);
  bool isZero() const { return unixSeconds == kZeroTimeUnixSeconds && nanos == 0; }
  int64_t unixNanos() const { return unixSeconds * 1000000000 + nanos; }  // valid for 1678..2262
  int64_t ticks() const { return (unixSeconds - kZeroTimeUnixSeconds) * 10000000 + nanos / 100; }

  friend bool operator==(const UtcTime&, const UtcTime&) = default;
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// The current time as parts that need one are given it (tests pass a fixed one).
using UtcClock = std::function<UtcTime()>;

int64_t unixNanosNow();
int64_t ticksFromUnixNanos(int64_t unixNanos);
int64_t unixNanosFromTicks(int64_t ticks);

struct CivilDateTime {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
CivilDateTime civilFromUnixSeconds(int64_t unixSeconds);
int64_t unixSecondsFromCivil(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// "2006-01-02T15:04:05.999999999Z": fraction without trailing zeros, none when zero.
std::string formatRfc3339Utc(const UtcTime& t);
// Accepts RFC 3339 with any zone offset and 0 to 9 fractional digits.
Result<UtcTime> parseRfc3339(std::string_view text);

// A local reading of the clock: the instant plus the zone offset in effect then
// (common/local_clock.h reads it from the system).
struct LocalTime {
  UtcTime utc;
  int32_t offsetSeconds = 0;
  CivilDateTime civil() const { return civilFromUnixSeconds(utc.unixSeconds + offsetSeconds); }
};

// "2025-03-07T18:11:12.5+08:00": fraction without trailing zeros, "Z" for a zero offset.
std::string formatRfc3339Local(const LocalTime& t);
// "2025-03-07T10:11:12.1234567+08:00" (or "Z" for a zero offset).
std::string formatLocalTimestamp(const LocalTime& t);
// "20250307"
std::string formatCompactDate(const LocalTime& t);

}  // namespace zundra
