#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace zundra {
// Fills the span from the system's secure random source. Should that source fail, the bytes
// come from the clock and a process-wide counter mixed together, so they still differ on
// every call within the process (unpredictability is lost, uniqueness is kept).
void fillRandomBytes(std::span<uint8_t> out);

// 32 lower-case hexadecimal digits from 16 random bytes (fillRandomBytes).
std::string newID();

// The first failure of the secure random source is reported once per process through this
// receiver (the program's log); a failure seen before a receiver is set is passed to it when set.
void setRandomFailureReporter(std::function<void(std::string_view)> report);
inline constexpr std::string_view kRandomSourceFailed = "系统安全随机源不可用，标识改由时钟与计数器生成。";

namespace detail {
using RandomSource = bool (*)(void* buffer, size_t size);
// The two operations above with another source, for tests of the fallback.
void fillRandomBytesFrom(RandomSource source, std::span<uint8_t> out);
std::string newIDFrom(RandomSource source);
}  // namespace detail
}  // namespace zundra
