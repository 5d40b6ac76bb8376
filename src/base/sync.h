#pragma once
// Small synchronization helpers: a wait counter for tracked tasks, a one-shot signal, and a
// stop-aware sleep.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <functional>
#include <stop_token>

namespace zundra {

// Counts running tasks; wait() returns when the count is back to zero.
class WaitGroup {
 public:
  void add(int64_t n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void done() { add(-1); }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_ <= 0; });
  }
  int64_t count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

// Raised once, observed many times (a closed channel).
class OneShotSignal {
 public:
  // Returns true for the call that raised it.
  bool raise() {
    {
      std::lock_guard lock(mu_);
      if (raised_) return false;
      raised_ = true;
    }
    cv_.notify_all();
    return true;
  }
  bool isRaised() const {
    std::lock_guard lock(mu_);
    return raised_;
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return raised_; });
  }
  // True when raised; false when the stop token fired first.
  bool wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    return cv_.wait(lock, stop, [&] { return raised_; });
  }
  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return raised_; });
  }
  template <typename Rep, typename Period>
  bool waitFor(std::stop_token stop, std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, stop, limit, [&] { return raised_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool raised_ = false;
};

// Sleeps for `d`; returns false early when the stop token fires.
template <typename Rep, typename Period>
bool sleepFor(std::stop_token stop, std::chrono::duration<Rep, Period> d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

// A stop source that also fires when its parent token fires.
class LinkedStopSource {
 public:
  explicit LinkedStopSource(std::stop_token parent)
      : callback_(parent, [this] { source_.request_stop(); }) {}
  std::stop_token token() const { return source_.get_token(); }
  void requestStop() { source_.request_stop(); }

 private:
  std::stop_source source_;
  std::stop_callback<std::function<void()>> callback_;
};

}  // namespace zundra
