#include "platform/clock.h"

#include <ctime>

namespace zundra::platform {

int32_t LocalUtcOffsetSeconds(int64_t unixSeconds) {
  const __time64_t t = static_cast<__time64_t>(unixSeconds);
  struct tm local {};
  if (_localtime64_s(&local, &t) != 0) return 0;
  // The local calendar fields read back as if they were UTC give the offset.
  const __time64_t asUtc = _mkgmtime64(&local);
  if (asUtc == -1) return 0;
  return static_cast<int32_t>(asUtc - t);
}

}  // namespace zundra::platform
