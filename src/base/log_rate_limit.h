#pragma once
// Bounds a log line that an outside party can trigger at will (refused clients, connections
// that fail for lack of descriptors): the first one is written, then at most one per period,
// which tells how many were held back since the last one written. Safe from any thread.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace zundra {

class LogRateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogRateLimit(Clock::duration period = std::chrono::minutes(1)) : period_(period) {}

  // Whether to write this occurrence; when so, how many were held back before it.
  std::optional<uint64_t> admit(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    if (last_ && now - *last_ < period_) {
      ++heldBack_;
      return std::nullopt;
    }
    last_ = now;
    const uint64_t held = heldBack_;
    heldBack_ = 0;
    return held;
  }

  // The line to write for this occurrence, telling how many were held back before it; nothing
  // while it is held back.
  std::optional<std::string> admitLine(std::string text, Clock::time_point now = Clock::now()) {
    auto heldBack = admit(now);
    if (!heldBack) return std::nullopt;
    if (*heldBack > 0) text += "（此前另有 " + std::to_string(*heldBack) + " 次同样情况未逐条记录）";
    return text;
  }

 private:
  const Clock::duration period_;
  std::mutex mu_;
  std::optional<Clock::time_point> last_;
  uint64_t heldBack_ = 0;
};

}  // namespace zundra
