/*
 * Subtracts two 100 ns tick counts and divides by 10,000, so 25,999 elapsed ticks give 2 ms;
 * negative spans become 0.
 */
#include "service/detection_latency.h"

#include "base/time.h"

namespace zundra {

int64_t detectionLatencyAt(int64_t creationTicks, int64_t nowTicks) {
  if (creationTicks <= 0) return 0;
  int64_t ms = (nowTicks - creationTicks) / 10000;
  return ms < 0 ? 0 : ms;
}

int64_t detectionLatency(int64_t creationTicks) {
  return detectionLatencyAt(creationTicks, ticksFromUnixNanos(unixNanosNow()));
}

}  // namespace zundra
