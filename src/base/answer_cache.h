#pragma once
// AnswerCache: the answers given to the most recent request ids, so that a resent request is
// answered again without running twice. Bounded, first in first out; a lookup never refreshes
// an entry. The two protocols differ only in what storing an id again does to its place.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace zundra {

enum class ReStoredId {
  // The id keeps the place of its first store; only its answer is replaced.
  KeepsPlace,
  // The id is queued again behind the newest; its oldest queue entry still evicts the answer.
  QueuesAgain,
};

template <typename Answer>
class AnswerCache {
 public:
  AnswerCache(size_t capacity, ReStoredId reStored) : capacity_(capacity), reStored_(reStored) {}

  std::optional<Answer> get(const std::string& requestId) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(requestId);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }

  void put(const std::string& requestId, Answer answer) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = items_.insert_or_assign(requestId, std::move(answer));
    if (inserted || reStored_ == ReStoredId::QueuesAgain) order_.push_back(requestId);
    while (order_.size() > capacity_) {
      items_.erase(order_.front());
      order_.pop_front();
    }
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  const ReStoredId reStored_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Answer> items_;
  std::deque<std::string> order_;  // ids, oldest first
};

}  // namespace zundra
