/*
 * Turns byte counts, rates and durations into short terminal text; sizes and rates share one
 * scaling routine, and negative input shows as zero.
 */
#include "ctl/units.h"

#include <fmt/format.h>

#include <array>

namespace zundra::ctl {
namespace {

std::string scaled(double value) {
  static constexpr std::array<const char*, 6> kUnits{"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  if (value < 0) value = 0;
  size_t unit = 0;
  // Stops at PiB, the last unit, so larger values just grow more digits; 1536 becomes 1.5 and
  // prints as "1.50 KiB".
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  if (unit == 0) return fmt::format("{:.0f} B", value);
  // Rounding may carry into the next power of ten; three significant digits either way.
  if (value < 9.995) return fmt::format("{:.2f} {}", value, kUnits[unit]);
  // 9.997 comes here and prints "10.0", not "10.00".
  if (value < 99.95) return fmt::format("{:.1f} {}", value, kUnits[unit]);
  return fmt::format("{:.0f} {}", value, kUnits[unit]);
}

}  // namespace

std::string formatBytes(int64_t bytes) { return scaled(static_cast<double>(bytes)); }

std::string formatRate(double bytesPerSecond) { return scaled(bytesPerSecond) + "/s"; }

std::string formatElapsed(std::chrono::milliseconds elapsed) {
  // Whole seconds, cut not rounded: 7999 ms shows as "0:07".
  const int64_t total = elapsed.count() < 0 ? 0 : elapsed.count() / 1000;
  const int64_t hours = total / 3600;
  const int64_t minutes = total / 60 % 60;
  const int64_t seconds = total % 60;
  if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
  return fmt::format("{}:{:02}", minutes, seconds);
}

}  // namespace zundra::ctl
