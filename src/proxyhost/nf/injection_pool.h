#pragma once
// Fixed-size buffers for injected replies. The driver may still read a buffer after the
// injection call returned, so a released buffer is neither reused nor freed for 2 s; buffers
// are made and freed only by the maintenance task, never inside a callback, and a shortage
// drops the reply instead. Nine size classes from 512 bytes to 128 KiB.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace zundra::nf {

struct PoolBuffer {
  void* address = nullptr;
  int sizeClass = -1;
};

class UdpInjectionPool {
 public:
  static constexpr int kClassCount = 9;
  static constexpr size_t kLargestBuffer = 131072;
  static constexpr int64_t kHoldNanos = 2'000'000'000;

  struct ClassLimits {
    size_t bufferSize;
    size_t freeLimit;
    size_t pendingLimit;
    size_t orphanLimit;
    size_t refillTarget;
  };
  static const std::array<ClassLimits, kClassCount> kClasses;

  // Where buffers come from and go back to, the clock (Unix nanoseconds) and the counter of
  // abandoned buffers.
  struct Hooks {
    std::function<void*(size_t)> allocate;
    std::function<void(void*)> free;
    std::function<int64_t()> now;
    std::atomic<int64_t>* abandoned = nullptr;
  };

  explicit UdpInjectionPool(Hooks hooks);
  // Closes the pool.
  ~UdpInjectionPool();
  UdpInjectionPool(const UdpInjectionPool&) = delete;
  UdpInjectionPool& operator=(const UdpInjectionPool&) = delete;

  // Fills every class and starts the maintenance task (every 100 ms and when woken); once.
  // `runTask` false fills without the task (tests drive maintain themselves).
  void start(bool runTask = true);
  // A buffer of at least `size` bytes from the smallest class that fits; nothing when none is
  // free (the maintenance task is woken) or the pool is closed.
  std::optional<PoolBuffer> acquire(size_t size);
  // Hands a used buffer back, stamped with when the driver last got it.
  void release(PoolBuffer buffer, int64_t usedAt);
  // One maintenance pass: recycle, free old orphans, refill.
  void maintain();
  // Stops the task and returns every buffer it holds; later acquires fail and releases abandon.
  void close();

  // For tests and the event log.
  size_t freeCount(int sizeClass) const;
  size_t pendingCount(int sizeClass) const;
  size_t orphanCount(int sizeClass) const;

 private:
  // Ring of (buffer, time).
  struct Ring {
    std::unique_ptr<void*[]> addr;
    std::unique_ptr<int64_t[]> at;
    size_t capacity = 0;
    size_t head = 0;
    size_t count = 0;
    void init(size_t cap);
    bool full() const { return count == capacity; }
    void push(void* a, int64_t t);
    std::pair<void*, int64_t> pop();
    int64_t oldestAt() const { return at[head]; }
  };
  struct SizeClass {
    std::unique_ptr<void*[]> free;
    size_t freeLen = 0;
    Ring pending;
    Ring orphan;
  };

  static int classFor(size_t size);
  void recycleLocked(int c, int64_t now);
  void orphanOrAbandonLocked(SizeClass& sc, void* buffer, int64_t at);
  void refill(int c, size_t target);
  void loop(std::stop_token stop);

  Hooks hooks_;
  mutable std::mutex mu_;
  std::array<SizeClass, kClassCount> classes_;
  bool started_ = false;
  bool closed_ = false;
  std::once_flag startOnce_;
  // The wake-up: one pending request is enough.
  std::atomic<bool> wakeRequested_{false};
  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  std::jthread task_;
};

}  // namespace zundra::nf
