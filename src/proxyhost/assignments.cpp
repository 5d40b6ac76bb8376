/*
 * Maps process ids to shared records that hold a node's counters and connection state. Lookups
 * copy the pointer under the table's lock and let go of it before touching the record, so a record
 * stays usable after it is replaced or removed. Changes to the connection state go through the
 * record's own mutex, and no method here holds both locks at once.
 */
#include "proxyhost/assignments.h"

namespace zundra {
namespace {

constexpr int64_t kSecond = 1000000000;
constexpr int32_t kFailuresBeforeDown = 5;
constexpr int64_t kRecentSuccess = 30 * kSecond;

}  // namespace

std::string Assignment::lastError() const {
  std::lock_guard lock(stateMu_);
  return lastError_;
}

AssignmentPtr AssignmentTable::find(int64_t pid) const {
  std::shared_lock lock(mu_);
  auto it = assignments_.find(pid);
  return it == assignments_.end() ? nullptr : it->second;
}

bool AssignmentTable::assign(int64_t pid, const ProxyConfig& config, bool udpDisabled) {
  std::unique_lock lock(mu_);
  // For a new process operator[] inserts a null slot, which is how a first assignment is told from
  // a replacement below.
  AssignmentPtr& slot = assignments_[pid];
  if (slot && slot->config == config) {
    slot->udpDisabled.store(udpDisabled);
    return false;
  }
  auto fresh = std::make_shared<Assignment>(config);
  fresh->udpDisabled.store(udpDisabled);
  if (slot) {
    // A process's counters never drop when its node changes.
    fresh->sent.store(slot->sent.load());
    fresh->received.store(slot->received.load());
  }
  slot = std::move(fresh);
  return true;
}

void AssignmentTable::remove(int64_t pid) {
  std::unique_lock lock(mu_);
  assignments_.erase(pid);
}

bool AssignmentTable::blockLocal() const {
  std::shared_lock lock(mu_);
  return blockLocal_;
}

void AssignmentTable::setBlockLocal(bool block) {
  std::unique_lock lock(mu_);
  blockLocal_ = block;
}

TrafficTotals AssignmentTable::traffic(int64_t pid) const {
  AssignmentPtr a = find(pid);
  if (!a) return {};
  return {a->sent.load(), a->received.load()};
}

ConnectionState AssignmentTable::connectionState(int64_t pid) const {
  AssignmentPtr a = find(pid);
  if (!a) return {};
  std::lock_guard lock(a->stateMu_);
  return {a->established.load(), a->lastError_};
}

void AssignmentTable::setConnectionFailure(Assignment& a, const Status& failure) const {
  std::string text = failure.ok() ? std::string("代理连接失败") : failure.error().text();
  std::lock_guard lock(a.stateMu_);
  a.lastError_ = std::move(text);
  // A node not yet established has nothing to lose: only its error text changes and the failure
  // count stays as it is.
  if (!a.established.load()) return;
  // fetch_add answers the old count: the fifth failure finds 4, makes 5 and goes on.
  if (a.failures.fetch_add(1) + 1 < kFailuresBeforeDown) return;
  // A transfer that worked moments ago outweighs a burst of failed attempts.
  int64_t last = a.lastSuccess.load();
  // A success 29 s ago keeps the state, one 30 s ago does not. The count is kept here, so the next
  // failure tests the time again.
  if (last != 0 && now() - last < kRecentSuccess) return;
  a.established.store(false);
  a.failures.store(0);
}

void AssignmentTable::setConnectionEstablished(Assignment& a) const {
  // Stored before the early return, because setConnectionFailure relies on a fresh time even in
  // the steady state.
  a.lastSuccess.store(now());
  // Every chunk from the node lands here: the steady state takes no lock.
  if (a.established.load() && a.failures.load() == 0) return;
  std::lock_guard lock(a.stateMu_);
  a.failures.store(0);
  a.lastError_.clear();
  a.established.store(true);
}

}  // namespace zundra
