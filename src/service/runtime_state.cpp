#include <unordered_set>
#include <utility>

#include "core/allocation.h"
#include "platform/process.h"
#include "service/service_runtime.h"

// The runtime's tables of target processes that do not (yet) run through a node: pending
// assignments, blocked processes and the processes this service suspended.

namespace zundra {

bool ServiceRuntime::hasPending(const ProcessIdentity& identity) {
  std::lock_guard lock(stateMu);
  return pending.contains(identity);
}

void ServiceRuntime::setPending(const ProcessIdentity& identity, pendingAssignment entry) {
  std::lock_guard lock(stateMu);
  pending.insert_or_assign(identity, std::move(entry));
}

void ServiceRuntime::removePending(const ProcessIdentity& identity) {
  std::lock_guard lock(stateMu);
  pending.erase(identity);
}

std::unordered_map<ProcessIdentity, pendingAssignment, ProcessIdentityHash> ServiceRuntime::pendingSnapshot() {
  std::lock_guard lock(stateMu);
  return pending;
}

bool ServiceRuntime::hasBlocked(const ProcessIdentity& identity) {
  std::lock_guard lock(stateMu);
  return blocked.contains(identity);
}

void ServiceRuntime::setBlocked(const ProcessIdentity& identity, AssignmentSnapshot record) {
  std::lock_guard lock(stateMu);
  blocked.insert_or_assign(identity, std::move(record));
}

void ServiceRuntime::removeBlocked(const ProcessIdentity& identity) {
  std::lock_guard lock(stateMu);
  blocked.erase(identity);
}

std::vector<ProcessIdentity> ServiceRuntime::blockedKeys() {
  std::lock_guard lock(stateMu);
  std::vector<ProcessIdentity> keys;
  keys.reserve(blocked.size());
  for (const auto& [identity, record] : blocked) keys.push_back(identity);
  return keys;
}

std::vector<AssignmentSnapshot> ServiceRuntime::blockedValues() {
  std::lock_guard lock(stateMu);
  std::vector<AssignmentSnapshot> values;
  values.reserve(blocked.size());
  for (const auto& [identity, record] : blocked) values.push_back(record);
  return values;
}

bool ServiceRuntime::hasSuspended(int64_t pid) {
  std::lock_guard lock(stateMu);
  return suspended.contains(pid);
}

void ServiceRuntime::addSuspended(int64_t pid) {
  std::lock_guard lock(stateMu);
  suspended.insert(pid);
}

void ServiceRuntime::removeSuspended(int64_t pid) {
  std::lock_guard lock(stateMu);
  suspended.erase(pid);
}

std::vector<int64_t> ServiceRuntime::suspendedKeys() {
  std::lock_guard lock(stateMu);
  return {suspended.begin(), suspended.end()};
}

void ServiceRuntime::clearState() {
  std::lock_guard lock(stateMu);
  pending.clear();
  blocked.clear();
  suspended.clear();
}

std::vector<int64_t> ServiceRuntime::collectManagedPIDs() {
  std::vector<int64_t> pids;
  std::unordered_set<int64_t> seen;
  auto add = [&](int64_t pid) {
    if (seen.insert(pid).second) pids.push_back(pid);
  };
  for (const AssignmentSnapshot& a : allocator->Assignments()) add(a.process.processId);
  for (const auto& [identity, entry] : pendingSnapshot()) add(identity.processId);
  for (const ProcessIdentity& identity : blockedKeys()) add(identity.processId);
  return pids;
}

void ServiceRuntime::suspendOrTerminate(int64_t pid) {
  // The process calls happen outside stateMu; callers hold operationGate, so the check and the
  // record cannot interleave with another suspension.
  if (hasSuspended(pid)) return;
  if (platform::SuspendProcess(pid)) {
    addSuspended(pid);
    return;
  }
  platform::KillTree(pid);
}

std::vector<int64_t> ServiceRuntime::releaseManagedProcesses() {
  std::vector<int64_t> pids = collectManagedPIDs();
  for (const AssignmentSnapshot& a : allocator->Assignments()) allocator->Remove(a.process);
  clearState();
  return pids;
}

}  // namespace zundra
