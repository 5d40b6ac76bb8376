#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace zundra {
// Fills the span from the system's secure random source. Should that source fail, the bytes
// come from the clock and a process-wide counter mixed together, so they still differ on
// every call within the process (unpredictability is lost, uniqueness is kept).
void fillRandomBytes(std::span<uint8_t> out);

namespace detail {
// The fallback of fillRandomBytes, visible for tests.
void fillFromClockAndCounter(std::span<uint8_t> out);
}  // namespace detail

// 32 lower-case hexadecimal digits from 16 random bytes (fillRandomBytes).
std::string newID();
}  // namespace zundra
