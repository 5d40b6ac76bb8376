/*
 * Gives the local zone's offset from UTC at one instant, positive to the east, or 0 when the time
 * cannot be converted.
 */
#include "platform/clock.h"

#include <ctime>

namespace zundra::platform {

int32_t LocalUtcOffsetSeconds(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

}  // namespace zundra::platform
