#include "common/ids.h"

#include <array>
#include <atomic>
#include <chrono>

#include "platform/random.h"

namespace zundra {

namespace {
uint64_t splitMix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

namespace detail {
void fillFromClockAndCounter(std::span<uint8_t> out) {
  static std::atomic<uint64_t> counter{0};
  const auto now = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  uint64_t state = splitMix64(now) ^ splitMix64(counter.fetch_add(1) + 0x51ED2701ull);
  for (size_t i = 0; i < out.size(); ++i) {
    if (i % 8 == 0) state = splitMix64(state);
    out[i] = static_cast<uint8_t>(state >> (8 * (i % 8)));
  }
}
}  // namespace detail

void fillRandomBytes(std::span<uint8_t> out) {
  if (out.empty() || platform::FillSecureRandom(out.data(), out.size())) return;
  detail::fillFromClockAndCounter(out);
}

std::string newID() {
  std::array<uint8_t, 16> bytes{};
  fillRandomBytes(bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace zundra
