#pragma once
// Local time zone facts the portable core cannot get from standard C++ (g++ 12 lacks chrono zones).
#include <cstdint>

namespace zundra::platform {
// Offset of local time from UTC, in seconds, at the given instant.
int32_t LocalUtcOffsetSeconds(int64_t unixSeconds);
}  // namespace zundra::platform
