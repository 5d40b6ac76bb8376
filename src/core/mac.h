#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace zundra {
// Fills the span with unpredictable bytes; the caller's source of randomness.
using RandomFill = std::function<void(std::span<uint8_t>)>;

// A locally administered unicast MAC address made from six random bytes:
// "02-1A-2B-3C-4D-5E" (upper-case hex).
std::string GenerateMAC(std::span<const uint8_t, 6> randomBytes);
}  // namespace zundra
