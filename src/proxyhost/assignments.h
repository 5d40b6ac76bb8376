#pragma once
// Per-process assignments: each process's node with its byte counters and connection state,
// and the switch for target processes without a node. Driver callbacks and relays read it
// under the read side of its lock; commands write it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "upstream/proxy_config.h"

namespace zundra {

// A process's node with its byte counters and connection state. Relays keep using a record
// that was replaced meanwhile; they then count into the old one.
class Assignment {
 public:
  explicit Assignment(ProxyConfig node) : config(std::move(node)) {}

  const ProxyConfig config;
  std::atomic<int64_t> sent{0};         // bytes written towards the node
  std::atomic<int64_t> received{0};     // bytes written back to the process
  std::atomic<bool> established{false};
  std::atomic<int64_t> lastSuccess{0};  // nanoseconds since 1970-01-01 UTC; 0 = never
  std::atomic<int32_t> failures{0};
  std::atomic<bool> udpDisabled{false};

  std::string lastError() const;

 private:
  friend class AssignmentTable;
  mutable std::mutex stateMu_;  // makes each state change whole; guards lastError_
  std::string lastError_;
};

using AssignmentPtr = std::shared_ptr<Assignment>;

struct TrafficTotals {
  int64_t sent = 0;
  int64_t received = 0;
};

struct ConnectionState {
  bool established = false;
  std::string lastError;
};

class AssignmentTable {
 public:
  using Clock = std::function<int64_t()>;  // nanoseconds since 1970-01-01 UTC

  explicit AssignmentTable(Clock clock) : clock_(std::move(clock)) {}

  AssignmentPtr find(int64_t pid) const;
  // Gives the process the node. The same node again only updates its UDP switch and answers
  // false; another node (or a first one) makes a fresh record that keeps the process's totals
  // and answers true: the process's connections through an old node must then end.
  bool assign(int64_t pid, const ProxyConfig& config, bool udpDisabled);
  void remove(int64_t pid);

  bool blockLocal() const;
  void setBlockLocal(bool block);

  TrafficTotals traffic(int64_t pid) const;
  ConnectionState connectionState(int64_t pid) const;

  // A failure to reach or use the node: a working assignment turns failed only after five in a
  // row with no success in the last 30 s.
  void setConnectionFailure(Assignment& a, const Status& failure) const;
  // A byte came back from the node.
  void setConnectionEstablished(Assignment& a) const;

  int64_t now() const { return clock_(); }

 private:
  Clock clock_;
  mutable std::shared_mutex mu_;  // guards assignments_ and blockLocal_
  std::unordered_map<int64_t, AssignmentPtr> assignments_;
  bool blockLocal_ = true;
};

}  // namespace zundra
