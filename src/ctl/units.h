#pragma once
// Numbers as people read them in a terminal.

#include <chrono>
#include <cstdint>
#include <string>

namespace zundra::ctl {

// 0 B, 999 B, 1.0 KiB, 12.3 MiB, 1.50 GiB (binary units, three significant digits).
std::string formatBytes(int64_t bytes);
// formatBytes per second.
std::string formatRate(double bytesPerSecond);
// 0:07, 12:34, 1:02:03.
std::string formatElapsed(std::chrono::milliseconds elapsed);

}  // namespace zundra::ctl
