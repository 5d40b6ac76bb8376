/*
 * Pins the conversions between Unix nanoseconds and 100 ns ticks counted from year 1, and the text
 * forms built on them. Apart from the zero time, the formatting checks use the second 1741342272,
 * which is 10:11:12 UTC on 2025-03-07, so their results differ only in fraction and offset.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace zundra {
namespace {

TEST(Time, TicksAtUnixEpoch) {
  EXPECT_EQ(ticksFromUnixNanos(0), 621355968000000000);
  EXPECT_EQ(unixNanosFromTicks(621355968000000000), 0);
  EXPECT_EQ(UtcTime::fromUnixNanos(0).ticks(), 621355968000000000);
  EXPECT_EQ(UtcTime().ticks(), 0);
  EXPECT_EQ(UtcTime::fromTicks(621355968000000001).nanos, 100);
  // One nanosecond before the epoch belongs to the tick before it. Division that rounds toward
  // zero would give the epoch's own tick, so negative values must round down.
  EXPECT_EQ(ticksFromUnixNanos(-1), 621355967999999999);
}

TEST(Time, Rfc3339DropsTrailingZeros) {
  EXPECT_EQ(formatRfc3339Utc(UtcTime()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(formatRfc3339Utc(UtcTime::fromUnixNanos(1741342272500000000)), "2025-03-07T10:11:12.5Z");
  EXPECT_EQ(formatRfc3339Utc(UtcTime::fromUnixNanos(1741342272000000001)), "2025-03-07T10:11:12.000000001Z");
  EXPECT_EQ(formatRfc3339Utc(UtcTime::fromUnixNanos(1741342272000000000)), "2025-03-07T10:11:12Z");
}

TEST(Time, Rfc3339LocalKeepsTheOffset) {
  LocalTime t;
  t.utc = UtcTime::fromUnixNanos(1741342272500000000);
  t.offsetSeconds = 8 * 3600;
  EXPECT_EQ(formatRfc3339Local(t), "2025-03-07T18:11:12.5+08:00");
  // The sign covers hours and minutes alike: -12600 seconds takes 10:11:12 back to 06:41:12 and
  // must print as -03:30.
  t.offsetSeconds = -(3 * 3600 + 30 * 60);
  EXPECT_EQ(formatRfc3339Local(t), "2025-03-07T06:41:12.5-03:30");
  t.offsetSeconds = 0;
  EXPECT_EQ(formatRfc3339Local(t), "2025-03-07T10:11:12.5Z");
  EXPECT_EQ(parseRfc3339("2025-03-07T06:41:12.5-03:30")->unixNanos(), 1741342272500000000);
}

TEST(Time, Rfc3339RoundTripAndOffsets) {
  auto t = parseRfc3339("2025-03-07T18:11:12.123456789+08:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(formatRfc3339Utc(*t), "2025-03-07T10:11:12.123456789Z");
  EXPECT_TRUE(parseRfc3339("0001-01-01T00:00:00Z")->isZero());
  // In order: no text, a leap day in a common year, a space for the T, no zone, and a dot without
  // digits.
  for (const char* bad : {"", "2025-02-29T00:00:00Z", "2025-03-07 10:11:12Z", "2025-03-07T10:11:12", "2025-03-07T10:11:12.Z"})
    EXPECT_FALSE(parseRfc3339(bad).ok()) << bad;
}

TEST(Time, LocalTimestampHasSevenDigitsAndOffset) {
  LocalTime l;
  // The extra 100 ns is one tick, the smallest step seven digits can show, so it must land in the
  // last one.
  l.utc = UtcTime::fromUnixNanos(1741342272000000100);
  l.offsetSeconds = 8 * 3600;
  EXPECT_EQ(formatLocalTimestamp(l), "2025-03-07T18:11:12.0000001+08:00");
  l.offsetSeconds = -(5 * 3600 + 30 * 60);
  EXPECT_EQ(formatLocalTimestamp(l), "2025-03-07T04:41:12.0000001-05:30");
  l.offsetSeconds = 0;
  EXPECT_EQ(formatLocalTimestamp(l), "2025-03-07T10:11:12.0000001Z");
  EXPECT_EQ(formatCompactDate(l), "20250307");
}

}  // namespace
}  // namespace zundra
