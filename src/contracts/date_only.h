#pragma once
// A calendar date without time or zone (node expiry). Wire form: "YYYY-MM-DD".

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace zundra {

struct DateOnly {
  int year = 0;
  int month = 0;
  int day = 0;

  std::string String() const;
  // Midnight UTC of the date.
  UtcTime toTime() const;
  friend bool operator==(const DateOnly&, const DateOnly&) = default;
};

DateOnly DateOnlyFromTime(const LocalTime& t);
DateOnly Today();
Result<DateOnly> ParseDateOnly(std::string_view text);
// a lies before b (compared as midnight UTC instants).
bool Before(const DateOnly& a, const DateOnly& b);

}  // namespace zundra
