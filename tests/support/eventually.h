#pragma once
// Polling for a condition that another thread or process brings about.

#include <chrono>
#include <thread>

namespace zundra::testing {

// Polls `pred` until it holds or `limit` passes; the last answer.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace zundra::testing
