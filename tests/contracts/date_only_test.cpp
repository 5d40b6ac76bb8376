/*
 * Checks a calendar date as text, as JSON and in comparisons, including the all-zero date, which
 * can be printed and ordered but not parsed.
 */
#include "contracts/date_only.h"

#include <gtest/gtest.h>

#include "contracts/service_protocol.h"

namespace zundra {
namespace {

TEST(DateOnly, ParseAcceptsOnlyRealCalendarDates) {
  EXPECT_EQ(ParseDateOnly("2024-02-29").value(), (DateOnly{2024, 2, 29}));
  // Both the shape and the calendar are checked: "2025-4-01" lacks a digit, while "2025-02-29" is
  // well formed but 2025 has no leap day.
  for (const char* bad : {"2025-02-29", "2025-13-01", "2025-00-10", "2025-04-31", "2025-4-01", "25-04-01",
                          "2025-04-01T", "", "0000-00-00", "2025/04/01"})
    EXPECT_FALSE(ParseDateOnly(bad).ok()) << bad;
}

TEST(DateOnly, TextAndJsonForms) {
  EXPECT_EQ((DateOnly{2025, 3, 7}).String(), "2025-03-07");
  EXPECT_EQ((DateOnly{0, 0, 0}).String(), "0000-00-00");
  EXPECT_EQ(encodeJson(DateOnly{2025, 3, 7}), "\"2025-03-07\"");

  // Starts from a real date so that a decode that resets the value would show.
  DateOnly d{2020, 1, 2};
  EXPECT_TRUE(decodeJson("\"\"", d).ok());
  EXPECT_EQ(d, (DateOnly{2020, 1, 2}));  // empty string leaves it unchanged
  EXPECT_TRUE(decodeJson("null", d).ok());
  EXPECT_FALSE(decodeJson("20250307", d).ok());
  EXPECT_FALSE(decodeJson("\"2025-02-29\"", d).ok());
}

TEST(DateOnly, BeforeUsesCalendarOrderAndZeroDateIsFirst) {
  EXPECT_TRUE(Before({2025, 3, 6}, {2025, 3, 7}));
  EXPECT_FALSE(Before({2025, 3, 7}, {2025, 3, 7}));
  EXPECT_TRUE(Before({2024, 12, 31}, {2025, 1, 1}));
  EXPECT_TRUE(Before({0, 0, 0}, {1, 1, 1}));
  // The time is midnight UTC: 1741305600 is exactly 20154 days of 86400 seconds.
  EXPECT_EQ((DateOnly{2025, 3, 7}).toTime().unixSeconds, 1741305600);
}

}  // namespace
}  // namespace zundra
