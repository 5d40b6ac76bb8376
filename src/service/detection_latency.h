#pragma once
// Detection latency: how long after its creation a process was handled.
#include <cstdint>

namespace zundra {

// Whole milliseconds from `creationTicks` (100 ns since 0001-01-01 UTC) to now; 0 when the
// creation time is unknown (0 or negative) or lies in the future.
int64_t detectionLatency(int64_t creationTicks);
// The same against an explicit current time in the same ticks.
int64_t detectionLatencyAt(int64_t creationTicks, int64_t nowTicks);

}  // namespace zundra
