/*
 * Tracks processes in three tables behind one mutex and joins them with the allocator's
 * assignments when the full set of managed ids is needed. Pending and blocked entries are keyed by
 * process identity, suspended ones by process id, and a change to one table leaves the others
 * alone. The compound operations call the locking accessors in turn without holding the mutex
 * themselves, because it is not recursive.
 */
#include "service/managed_processes.h"

#include <utility>

#include "core/allocation.h"
#include "platform/process.h"

namespace zundra {

ManagedProcesses::ManagedProcesses(AllocationEngine& allocator_) : allocator(allocator_) {}

bool ManagedProcesses::hasPending(const ProcessIdentity& identity) const {
  std::lock_guard lock(stateMu);
  return pending.contains(identity);
}

void ManagedProcesses::setPending(const ProcessIdentity& identity, pendingAssignment entry) {
  std::lock_guard lock(stateMu);
  // A second entry for the same identity replaces the first, so a newly chosen node wins.
  pending.insert_or_assign(identity, std::move(entry));
}

void ManagedProcesses::removePending(const ProcessIdentity& identity) {
  std::lock_guard lock(stateMu);
  pending.erase(identity);
}

PendingTable ManagedProcesses::pendingSnapshot() const {
  std::lock_guard lock(stateMu);
  // The copy is made while the lock is still held, and it carries the nodes' plain passwords.
  return pending;
}

bool ManagedProcesses::hasBlocked(const ProcessIdentity& identity) const {
  std::lock_guard lock(stateMu);
  return blocked.contains(identity);
}

void ManagedProcesses::setBlocked(const ProcessIdentity& identity, AssignmentSnapshot record) {
  std::lock_guard lock(stateMu);
  blocked.insert_or_assign(identity, std::move(record));
}

void ManagedProcesses::removeBlocked(const ProcessIdentity& identity) {
  std::lock_guard lock(stateMu);
  blocked.erase(identity);
}

std::vector<ProcessIdentity> ManagedProcesses::blockedKeys() const {
  std::lock_guard lock(stateMu);
  std::vector<ProcessIdentity> keys;
  keys.reserve(blocked.size());
  // Keys and values come from separate locked reads, so their positions match only if no table
  // change falls between the two calls.
  for (const auto& [identity, record] : blocked) keys.push_back(identity);
  return keys;
}

std::vector<AssignmentSnapshot> ManagedProcesses::blockedValues() const {
  std::lock_guard lock(stateMu);
  std::vector<AssignmentSnapshot> values;
  values.reserve(blocked.size());
  for (const auto& [identity, record] : blocked) values.push_back(record);
  return values;
}

bool ManagedProcesses::hasSuspended(int64_t pid) const {
  std::lock_guard lock(stateMu);
  return suspended.contains(pid);
}

void ManagedProcesses::addSuspended(int64_t pid) {
  std::lock_guard lock(stateMu);
  suspended.insert(pid);
}

void ManagedProcesses::removeSuspended(int64_t pid) {
  std::lock_guard lock(stateMu);
  suspended.erase(pid);
}

std::vector<int64_t> ManagedProcesses::suspendedKeys() const {
  std::lock_guard lock(stateMu);
  return {suspended.begin(), suspended.end()};
}

void ManagedProcesses::clearState() {
  std::lock_guard lock(stateMu);
  pending.clear();
  blocked.clear();
  suspended.clear();
}

std::vector<int64_t> ManagedProcesses::collectManagedPIDs() const {
  std::vector<int64_t> pids;
  std::unordered_set<int64_t> seen;
  auto add = [&](int64_t pid) {
    // With assignments 10 and 20, pending 20 and blocked 40, the result is 10, 20, 40: the set
    // drops repeats and the vector keeps first-seen order.
    if (seen.insert(pid).second) pids.push_back(pid);
  };
  for (const AssignmentSnapshot& a : allocator.Assignments()) add(a.process.processId);
  for (const auto& [identity, entry] : pendingSnapshot()) add(identity.processId);
  for (const ProcessIdentity& identity : blockedKeys()) add(identity.processId);
  return pids;
}

void ManagedProcesses::suspendOrTerminate(int64_t pid) {
  if (hasSuspended(pid)) return;
  if (platform::SuspendProcess(pid)) {
    // Recorded only after the suspension succeeded; a process that goes to the kill below leaves
    // no entry here.
    addSuspended(pid);
    return;
  }
  platform::KillTree(pid);
}

std::vector<int64_t> ManagedProcesses::releaseAll() {
  // The ids must be collected first, since the removals and the clear below erase what they are
  // read from.
  std::vector<int64_t> pids = collectManagedPIDs();
  for (const AssignmentSnapshot& a : allocator.Assignments()) allocator.Remove(a.process);
  clearState();
  return pids;
}

}  // namespace zundra
