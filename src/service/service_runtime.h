#pragma once
// ServiceRuntime: the one central object of the service program. It owns the log, the node
// store, the allocation engine, the proxy host supervisor, the in-memory nodes and settings, the
// health record, the managed-process tables, the pipe server's response cache and the tracked
// background tasks. Each area of the service adds its operations to this class from a source
// file of its own; the sections below say which operations live where.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "base/sync.h"
#include "contracts/service_protocol.h"
#include "platform/process_snapshot.h"
#include "service/file_logger.h"

namespace zundra {

class NodeStore;
class AllocationEngine;
class ProxyHostSupervisor;

// A target process whose node is chosen but not yet accepted by the proxy host.
struct pendingAssignment {
  ProcessSnapshot process;  // as it was decided
  NodeRecord node;          // a copy of the chosen node, with its plain password
};

// Capacity of the queue from the process scanner to the change consumer.
inline constexpr size_t kProcessChangeQueueCapacity = 4096;
// Answers kept for repeated request ids, oldest first out.
inline constexpr size_t kResponseCacheCapacity = 256;

class ServiceRuntime;
// Opens the store, loads nodes and settings and builds the runtime; nothing runs yet.
Result<std::shared_ptr<ServiceRuntime>> NewServiceRuntime();

class ServiceRuntime : public std::enable_shared_from_this<ServiceRuntime> {
 public:
  ServiceRuntime(const ServiceRuntime&) = delete;
  ServiceRuntime& operator=(const ServiceRuntime&) = delete;
  ~ServiceRuntime();

  // ---- Lifecycle (service_runtime.cpp) ----
  // `stop` bounds only the work Start does itself (proxy host start, first policy, boot replay);
  // the background tasks run on the runtime's own token, which only Stop fires. Always succeeds.
  Status Start(std::stop_token stop);
  void Stop();
  // Stop, then close the store; the object is not used again.
  void Close();
  void EnableRemoteShutdown();
  void RequestShutdown();
  OneShotSignal& ShutdownSignal() { return shutdownCh; }

  // Runs `action` while holding operationGate.
  template <typename F>
  decltype(auto) withGate(F&& action) {
    std::lock_guard gate(operationGate);
    return std::forward<F>(action)();
  }
  // Starts a tracked background task on the runtime's stop token.
  void spawn(std::function<void(std::stop_token)> action);
  // True when every tracked task ended within `limit`.
  bool waitTasks(std::chrono::milliseconds limit);
  // The runtime's own stop token; a token that can never fire before the first Start.
  std::stop_token stopCtx() const;

  // ---- Process changes (service_runtime.cpp; handlers in process_changes.cpp) ----
  // The scanner's change callback: waits for room, drops the change when the runtime stops.
  bool enqueueChange(ProcessChange change);
  void processChangesLoop(std::stop_token stop);
  void dispatchChange(std::stop_token stop, const ProcessChange& change);
  void handleStarted(std::stop_token stop, const ProcessSnapshot& process);
  void handleStopped(std::stop_token stop, const ProcessSnapshot& process);

  // ---- Proxy host (policy_sync.cpp) ----
  // Sends the target-process policy the settings call for.
  Status syncPolicy(std::stop_token stop);

  // ---- Commands (each returns a complete answer for the request) ----
  ServiceResponse shutdownService(std::stop_token stop, const ServiceRequest& request);
  bool remoteShutdownAllowed();

  // ---- Service pipe requests (request_dispatch.cpp) ----
  // Answers a repeated request id from the cache, otherwise runs the command and caches its
  // answer. Never throws: a failing handler is answered "OPERATION_FAILED".
  ServiceResponse handleRequest(std::stop_token stop, const ServiceRequest& request);
  std::optional<ServiceResponse> getCached(const std::string& requestId);
  void cache(const std::string& requestId, const ServiceResponse& response);
  // Command GetSnapshot: success with a fresh snapshot.
  ServiceResponse snapshotAnswer(const ServiceRequest& request);

  // ---- Nodes, settings, health, the snapshot and process lookup (runtime_snapshot.cpp) ----
  // Copies out and whole-value replacements, each under its own lock.
  std::vector<NodeRecord> getNodes();
  void setNodes(std::vector<NodeRecord> list);
  ProfileSettings getSettings();
  void setSettings(ProfileSettings value);
  HealthSnapshot getHealth();
  // The service itself is always healthy; the time is now.
  void setHealth(bool proxyHostHealthy, bool driverReady, std::string message);
  // A new record: assignments, pending entries ("等待代理核心恢复") and blocked entries sorted by
  // node id (byte order) and process id, then nodes, settings and health. Reads each source
  // under its own lock; does not take operationGate.
  ServiceSnapshot snapshot();
  // Command ResolveProcess: the running process's normalized executable name.
  ServiceResponse resolveProcess(const ServiceRequest& request);

  // ---- Managed process tables (runtime_state.cpp) ----
  // Each operation takes stateMu alone for one table and returns copies; callers that need a
  // stable picture across tables hold operationGate.
  bool hasPending(const ProcessIdentity& identity);
  void setPending(const ProcessIdentity& identity, pendingAssignment entry);
  void removePending(const ProcessIdentity& identity);
  std::unordered_map<ProcessIdentity, pendingAssignment, ProcessIdentityHash> pendingSnapshot();
  bool hasBlocked(const ProcessIdentity& identity);
  void setBlocked(const ProcessIdentity& identity, AssignmentSnapshot record);
  void removeBlocked(const ProcessIdentity& identity);
  std::vector<ProcessIdentity> blockedKeys();
  std::vector<AssignmentSnapshot> blockedValues();
  bool hasSuspended(int64_t pid);
  void addSuspended(int64_t pid);
  void removeSuspended(int64_t pid);
  std::vector<int64_t> suspendedKeys();
  // Empties all three tables at once; resumes and kills nothing.
  void clearState();
  // Distinct ids of the assignments, then the pending, then the blocked entries, each at its
  // first occurrence. The suspended set is not consulted.
  std::vector<int64_t> collectManagedPIDs();
  // Suspends the process and records it; kills its tree when it cannot be suspended. Does
  // nothing for a process already recorded as suspended.
  void suspendOrTerminate(int64_t pid);
  // For Stop, under operationGate: the managed ids, with every assignment removed and the
  // tables cleared. The caller kills the trees after releasing the gate.
  std::vector<int64_t> releaseManagedProcesses();

 private:
  friend Result<std::shared_ptr<ServiceRuntime>> NewServiceRuntime();
  friend struct ServiceRuntimeProbe;  // tests look inside through this
  ServiceRuntime();

  // Lock order where these nest (every path that holds two of them takes them in this order):
  //   startMu  before operationGate   (Start runs the boot replay, which takes the gate)
  //   recoveryGate (only ever tried) before operationGate
  //   operationGate before stateMu, configMu, healthMu, the allocation engine's lock, the
  //     store's lock and the supervisor's locks (lifecycleGate, then requestGate, then mu)
  //   cacheMu, lastSnapshotMu and stopMu are leaves: nothing else is taken while one is held.
  // stateMu, configMu and healthMu are leaves too: each guards one short copy-in/copy-out.

  std::shared_ptr<FileLogger> logger;             // shared by every component
  std::shared_ptr<NodeStore> store;               // its own lock
  std::shared_ptr<AllocationEngine> allocator;    // its own lock
  std::shared_ptr<ProxyHostSupervisor> proxyHost;  // its own locks
  BoundedQueue<ProcessChange> processChanges{kProcessChangeQueueCapacity};

  // Serializes every operation that changes assignments or the process tables.
  std::mutex operationGate;
  // At most one recovery pass at a time; only ever try_lock'ed.
  std::mutex recoveryGate;
  std::atomic<int32_t> recoveryFails{0};   // recovery passes that ended in a cool-down
  std::atomic<int64_t> cooldownUntil{0};   // unix nanoseconds; 0 = no cool-down

  std::mutex cacheMu;
  std::unordered_map<std::string, ServiceResponse> responseCache;  // request id -> answer
  std::deque<std::string> responseOrder;                           // cached ids, oldest first

  // The last snapshot answered, handed out again while the state equals it (its JSON text is
  // then made only once).
  std::mutex lastSnapshotMu;
  std::shared_ptr<const ServiceSnapshot> lastSnapshot;

  std::mutex stateMu;
  std::unordered_map<ProcessIdentity, pendingAssignment, ProcessIdentityHash> pending;
  std::unordered_map<ProcessIdentity, AssignmentSnapshot, ProcessIdentityHash> blocked;
  std::unordered_set<int64_t> suspended;  // by process id alone

  std::shared_mutex configMu;  // writers replace a whole value; readers copy it out
  std::vector<NodeRecord> nodes;
  ProfileSettings settings;

  std::mutex healthMu;
  HealthSnapshot health;

  // The runtime's own stop token (stopCtx) and its trigger: a fresh pair per Start, fired by
  // Stop. Written under startMu; stopMu makes reading it from other tasks safe.
  mutable std::mutex stopMu;
  std::stop_source stopCancel{std::nostopstate};

  WaitGroup wg;  // tracked background tasks

  std::mutex startMu;  // held for the whole of Start; guards started and allowShutdown
  bool started = false;
  bool allowShutdown = false;  // the Shutdown command is accepted (console mode only)

  // Raised once by RequestShutdown; raising an already raised signal does nothing, which is
  // the once-guard.
  OneShotSignal shutdownCh;
};

}  // namespace zundra
