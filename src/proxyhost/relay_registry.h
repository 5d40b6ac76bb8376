#pragma once
// Live relayed TCP connections per process, so a node change, a removal, the idle cleanup or
// the engine's close can end them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zundra {

// The process's connection and its node connection, owned by the relay that copies between them.
class RelayPair {
 public:
  virtual ~RelayPair() = default;
  // Stores the time of the latest activity (nanoseconds since 1970-01-01 UTC).
  void touch(int64_t unixNanos) { lastActive_.store(unixNanos, std::memory_order_relaxed); }
  int64_t lastActive() const { return lastActive_.load(std::memory_order_relaxed); }
  // Closes the process's connection and then the node connection, which ends the relay.
  // Called from any thread, possibly more than once.
  virtual void closeBoth() = 0;

 private:
  std::atomic<int64_t> lastActive_{0};
};

using RelayPairPtr = std::shared_ptr<RelayPair>;

class RelayRegistry {
 public:
  void trackRelay(int64_t pid, RelayPairPtr pair);
  void untrackRelay(int64_t pid, const RelayPairPtr& pair);
  // Removes and returns the process's pairs; the caller closes them.
  std::vector<RelayPairPtr> takeRelays(int64_t pid);
  // Removes and returns every pair.
  std::vector<RelayPairPtr> takeAll();
  // The pairs last active before `unixNanos`, left registered (they unregister as they end).
  std::vector<RelayPairPtr> collectIdle(int64_t unixNanos) const;
  size_t count(int64_t pid) const;

 private:
  mutable std::mutex mu_;  // relayMu
  std::unordered_map<int64_t, std::unordered_set<RelayPairPtr>> active_;
};

}  // namespace zundra
