/*
 * Produces random bytes and hexadecimal ids from a given source, falling back to a clock and
 * counter mix when it fails. The first failure is recorded in a state shared by all threads and
 * handed to the receiver as soon as both exist, in whichever order they come.
 */
#include "common/ids.h"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/random.h"

namespace zundra {

namespace {
// Each step is reversible, so different inputs give different outputs.
uint64_t splitMix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

void fillFromClockAndCounter(std::span<uint8_t> out) {
  static std::atomic<uint64_t> counter{0};
  const auto now = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  // The counter separates calls that read the same clock value.
  uint64_t state = splitMix64(now) ^ splitMix64(counter.fetch_add(1) + 0x51ED2701ull);
  for (size_t i = 0; i < out.size(); ++i) {
    // A state supplies eight bytes, lowest first, so a 16-byte id uses two.
    if (i % 8 == 0) state = splitMix64(state);
    out[i] = static_cast<uint8_t>(state >> (8 * (i % 8)));
  }
}

// Once per process: the first failure, whether it comes before or after the receiver is set.
struct FailureReport {
  std::mutex mu;
  std::function<void(std::string_view)> report;
  bool failed = false;
  bool reported = false;

  // Runs with `mu` held, receiver included, so the receiver must not call
  // setRandomFailureReporter.
  void passOnLocked() {
    if (!failed || reported || !report) return;
    reported = true;
    report(kRandomSourceFailed);
  }
};

FailureReport& failureReport() {
  static FailureReport* state = new FailureReport();  // used from any thread until exit
  return *state;
}

void noteFailure() {
  static std::atomic<bool> noted{false};
  // Later failures leave here without taking the lock.
  if (noted.exchange(true)) return;
  auto& state = failureReport();
  std::lock_guard lock(state.mu);
  state.failed = true;
  state.passOnLocked();
}

std::string hexDigits(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace

namespace detail {
void fillRandomBytesFrom(RandomSource source, std::span<uint8_t> out) {
  if (out.empty() || source(out.data(), out.size())) return;
  noteFailure();
  // Overwrites the whole span, including bytes the failed source may have written.
  fillFromClockAndCounter(out);
}

std::string newIDFrom(RandomSource source) {
  std::array<uint8_t, 16> bytes{};
  fillRandomBytesFrom(source, bytes);
  return hexDigits(bytes);
}
}  // namespace detail

void fillRandomBytes(std::span<uint8_t> out) { detail::fillRandomBytesFrom(platform::FillSecureRandom, out); }

std::string newID() { return detail::newIDFrom(platform::FillSecureRandom); }

void setRandomFailureReporter(std::function<void(std::string_view)> report) {
  auto& state = failureReport();
  std::lock_guard lock(state.mu);
  state.report = std::move(report);
  state.passOnLocked();
}

}  // namespace zundra
