#pragma once
// ManagedProcesses: the service's tables of target processes that do not (yet) run through a
// node: pending assignments (a node is chosen, the proxy host has not accepted it yet), blocked
// processes, and the processes this service suspended. Together with the allocation engine's
// assignments they make up every process the service manages.

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "contracts/service_protocol.h"
#include "platform/process_snapshot.h"

namespace zundra {

class AllocationEngine;

// A target process whose node is chosen but not yet accepted by the proxy host.
struct pendingAssignment {
  ProcessSnapshot process;  // as it was decided
  NodeRecord node;          // a copy of the chosen node, with its plain password
};

using PendingTable = std::unordered_map<ProcessIdentity, pendingAssignment, ProcessIdentityHash>;

class ManagedProcesses {
 public:
  explicit ManagedProcesses(AllocationEngine& allocator);

  // Each operation takes stateMu alone for one table and returns copies; callers that need a
  // stable picture across tables hold the runtime's operation gate.
  bool hasPending(const ProcessIdentity& identity) const;
  void setPending(const ProcessIdentity& identity, pendingAssignment entry);
  void removePending(const ProcessIdentity& identity);
  PendingTable pendingSnapshot() const;
  bool hasBlocked(const ProcessIdentity& identity) const;
  void setBlocked(const ProcessIdentity& identity, AssignmentSnapshot record);
  void removeBlocked(const ProcessIdentity& identity);
  std::vector<ProcessIdentity> blockedKeys() const;
  std::vector<AssignmentSnapshot> blockedValues() const;
  bool hasSuspended(int64_t pid) const;
  void addSuspended(int64_t pid);
  void removeSuspended(int64_t pid);
  std::vector<int64_t> suspendedKeys() const;
  // Empties all three tables at once; resumes and kills nothing.
  void clearState();

  // Distinct ids of the assignments, then the pending, then the blocked entries, each at its
  // first occurrence. The suspended set is not consulted.
  std::vector<int64_t> collectManagedPIDs() const;
  // Suspends the process and records it; kills its tree when it cannot be suspended. Does
  // nothing for a process already recorded as suspended. Callers hold the operation gate, so
  // the check and the record cannot interleave with another suspension.
  void suspendOrTerminate(int64_t pid);
  // For Stop, under the operation gate: the managed ids, with every assignment removed and the
  // tables cleared. The caller kills the trees after releasing the gate.
  std::vector<int64_t> releaseAll();

 private:
  AllocationEngine& allocator;
  // A leaf lock guarding the three tables; process calls happen outside it.
  mutable std::mutex stateMu;
  PendingTable pending;
  std::unordered_map<ProcessIdentity, AssignmentSnapshot, ProcessIdentityHash> blocked;
  std::unordered_set<int64_t> suspended;  // by process id alone
};

}  // namespace zundra
