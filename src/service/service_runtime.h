#pragma once
// ServiceRuntime: the one central object of the service program. It creates and wires the
// owned parts (the log, the node store, the allocation engine, the configuration, the managed
// process tables, the proxy host link with its health record, the snapshot builder, the
// process change feed and the request dispatcher, the traffic and health loops and the
// recovery of the proxy host), runs the tracked background tasks and owns
// the lifecycle from Start to Close. Each part has its own header, lock and tests; new areas of
// the service join as new parts wired here.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "base/error.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/time.h"
#include "contracts/service_protocol.h"
#include "common/ids.h"
#include "common/proxy_host_data_dir.h"
#include "core/allocation.h"
#include "core/mac.h"
#include "service/change_handling.h"
#include "service/configuration.h"
#include "service/configuration_commands.h"
#include "service/file_logger.h"
#include "service/health_loop.h"
#include "service/managed_processes.h"
#include "service/network_repair.h"
#include "service/node_test_command.h"
#include "service/process_changes.h"
#include "service/process_lookup.h"
#include "service/proxy_host_link.h"
#include "service/proxy_host_recovery.h"
#include "service/proxy_host_timings.h"
#include "service/request_dispatch.h"
#include "service/snapshot_builder.h"
#include "service/traffic_loop.h"

namespace zundra {

class NodeStore;
struct StoredProfile;
class ProxyHostSupervisor;

// What a runtime is made from; the service takes the real ones, tests their own.
struct ServiceRuntimeParts {
  std::shared_ptr<FileLogger> logger;
  std::shared_ptr<NodeStore> store;  // open; the runtime loads from it and closes it in Close
  std::shared_ptr<ProxyHostSupervisor> supervisor;
  ProcessCapture capture = platform::CaptureProcesses;
  RandomFill random = fillRandomBytes;  // bytes of new MAC addresses
  // Where the proxy host keeps its IPv6 marker, which the network repair reads.
  std::string markerDirectory = proxyHostDataDirectory();
  UtcClock clock = &UtcTime::now;
  // The beat of the traffic and health loops and the pauses of recovery.
  ProxyHostTimings timings;
  // Tests one node for TestNodes; empty means the real probes with the default region database.
  NodeTest nodeTest;
};

class ServiceRuntime;
// Opens the store of the data directory, loads nodes and settings and builds the runtime;
// nothing runs yet.
Result<std::shared_ptr<ServiceRuntime>> NewServiceRuntime();
// The same over given parts. When loading fails the store is closed and the error returned.
Result<std::shared_ptr<ServiceRuntime>> NewServiceRuntime(ServiceRuntimeParts parts);

class ServiceRuntime {
 public:
  ServiceRuntime(ServiceRuntimeParts parts, StoredProfile loaded);
  ServiceRuntime(const ServiceRuntime&) = delete;
  ServiceRuntime& operator=(const ServiceRuntime&) = delete;
  // Joins every task the runtime started.
  ~ServiceRuntime();

  // ---- Lifecycle ----
  // `stop` bounds only the work Start does itself (proxy host start, first policy); the
  // background tasks run on the runtime's own token, which only Stop fires. Always succeeds.
  Status Start(std::stop_token stop);
  void Stop();
  // Stop, then close the store; the object is not used again.
  void Close();
  void EnableRemoteShutdown();
  bool remoteShutdownAllowed();
  void RequestShutdown();
  OneShotSignal& ShutdownSignal() { return shutdownCh; }

  // Runs `action` while holding operationGate.
  template <typename F>
  decltype(auto) withGate(F&& action) {
    std::lock_guard gate(operationGate);
    return std::forward<F>(action)();
  }
  // Starts a tracked background task on the runtime's stop token.
  void spawn(TaskGroup::Action action);
  // True when every tracked task ended within `limit`.
  bool waitTasks(std::chrono::milliseconds limit);
  size_t runningTasks() const { return tasks_.running(); }
  // The runtime's own stop token, fresh for every Start and fired by Stop.
  std::stop_token stopCtx() const { return tasks_.token(); }

  // ---- The service pipe ----
  ServiceResponse handleRequest(std::stop_token stop, const ServiceRequest& request) {
    return dispatcher_.handleRequest(stop, request);
  }
  // Command Shutdown: accepted in console mode only; the program ends shortly after the answer.
  ServiceResponse shutdownService(std::stop_token stop, const ServiceRequest& request);

  // ---- The parts ----
  FileLogger& logger() { return *logger_; }
  NodeStore& store() { return *store_; }
  AllocationEngine& allocator() { return allocator_; }
  Configuration& configuration() { return configuration_; }
  ManagedProcesses& processes() { return processes_; }
  ProxyHostLink& proxyHost() { return proxyHost_; }
  SnapshotBuilder& snapshots() { return snapshots_; }
  ProcessChangeFeed& changes() { return changes_; }
  RequestDispatcher& requests() { return dispatcher_; }
  ProcessChangeHandling& changeHandling() { return *changeHandling_; }
  ConfigurationCommands& commands() { return commands_; }
  ProxyHostRecovery& recovery() { return *recovery_; }
  TrafficLoop& traffic() { return traffic_; }
  HealthLoop& health() { return health_; }
  NodeTestCommand& nodeTests() { return nodeTests_; }

 private:
  void reportTaskFailure(const std::string& failure);

  // Lock order where these nest (every path that holds two of them takes them in this order):
  //   startMu before operationGate
  //   operationGate before the parts' locks: the process tables' stateMu, the configuration's
  //     configMu, the health record's healthMu, the allocation engine's lock, the store's lock
  //     and the supervisor's locks (lifecycleGate, then requestGate, then mu)
  //   the answer cache's lock and the snapshot builder's lock are leaves.

  std::shared_ptr<FileLogger> logger_;  // shared by every part
  std::shared_ptr<NodeStore> store_;    // its own lock
  const ProcessCapture capture_;
  // Serializes every operation that changes assignments or the process tables.
  std::mutex operationGate;
  AllocationEngine allocator_;  // its own lock
  Configuration configuration_;
  ManagedProcesses processes_;
  ProxyHostLink proxyHost_;
  // Shared with the supervisor's crash handler, which may run while the runtime goes away: the
  // handler holds it weakly, and the runtime closes it first thing when it is destroyed.
  std::shared_ptr<ProxyHostRecovery> recovery_;
  TrafficLoop traffic_;
  HealthLoop health_;
  SnapshotBuilder snapshots_;
  ProcessChangeFeed changes_;
  RequestDispatcher dispatcher_;
  // The scanner's latest process list, where change handling finds an assigned process's
  // children.
  std::shared_ptr<LatestProcesses> latestProcesses_;
  std::shared_ptr<ProcessChangeHandling> changeHandling_;
  ConfigurationCommands commands_;
  NodeTestCommand nodeTests_;
  NetworkRepair repair_;

  std::mutex startMu;  // held for the whole of Start; guards started and allowShutdown
  bool started = false;
  bool allowShutdown = false;  // the Shutdown command is accepted (console mode only)

  // Raised once by RequestShutdown; raising an already raised signal does nothing, which is
  // the once-guard.
  OneShotSignal shutdownCh;

  // Last, so they are joined before any part they use goes away.
  // tracked: the scanner, the change consumer, the pipe server, the traffic and health loops
  TaskGroup tasks_;
  TaskGroup sideTasks_;   // untracked: the delayed shutdown
};

}  // namespace zundra
