#pragma once
// A queue with a fixed capacity: non-blocking offer for callers that must never wait (driver
// callbacks), stop-aware blocking push and pop for tasks that may.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace zundra {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t capacity() const { return capacity_; }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // Adds the item if there is room; false when full.
  bool offer(T item) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    notEmpty_.notify_one();
    return true;
  }

  // Waits for room; false (item dropped) when the stop token fires first.
  bool push(T item, std::stop_token stop) {
    {
      std::unique_lock lock(mu_);
      if (!notFull_.wait(lock, stop, [&] { return items_.size() < capacity_; })) return false;
      items_.push_back(std::move(item));
    }
    notEmpty_.notify_one();
    return true;
  }

  std::optional<T> tryPop() {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    notFull_.notify_one();
    return out;
  }

  // Waits for an item; nullopt when the stop token fires first.
  std::optional<T> pop(std::stop_token stop) {
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      if (!notEmpty_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    notFull_.notify_one();
    return out;
  }

  // Waits at most `timeout` for an item.
  template <typename Rep, typename Period>
  std::optional<T> popFor(std::stop_token stop, std::chrono::duration<Rep, Period> timeout) {
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      if (!notEmpty_.wait_for(lock, stop, timeout, [&] { return !items_.empty(); })) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    notFull_.notify_one();
    return out;
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::deque<T> items_;
};

}  // namespace zundra
