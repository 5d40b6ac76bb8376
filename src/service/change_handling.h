#pragma once
// ProcessChangeHandling: what the service does with each process start and stop the scanner
// reports. A start is decided by the allocation engine and carried out: the assignment is sent
// to the proxy host and recorded (then the process's existing children get its node too), or
// the process is recorded as blocked (and frozen while the proxy host is down), or left alone.
// A stop forgets the process everywhere and withdraws its assignment from the proxy host.

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "core/allocation.h"
#include "service/configuration.h"
#include "service/file_logger.h"
#include "service/managed_processes.h"
#include "service/process_changes.h"
#include "service/process_lookup.h"

namespace zundra {

class ProxyHostSupervisor;

// Starts a proxy host recovery pass as a task of its own and returns at once.
using RecoveryStarter = std::function<void()>;

// The process list of the scanner's latest pass. Every process a scan has reported is in it, and
// a process born after that pass will be reported by a later one, so finding a just-assigned
// process's children here covers every child handled so far without a snapshot per assignment
// (which would cost a full process list per decision on a busy machine).
class LatestProcesses {
 public:
  // The scanner's capture, wrapped so that each successful pass is kept here.
  ProcessCapture recording(ProcessCapture capture);
  // The latest pass, or a fresh capture when no pass has run yet.
  Result<std::shared_ptr<const platform::ProcessMap>> get(const ProcessCapture& fallback) const;

 private:
  mutable std::mutex mu_;  // a leaf lock: guards the pointer only
  std::shared_ptr<const platform::ProcessMap> latest_;
};

class ProcessChangeHandling : public ProcessChangeHandler {
 public:
  ProcessChangeHandling(std::shared_ptr<FileLogger> logger, const Configuration& configuration,
                        AllocationEngine& allocator, ManagedProcesses& processes, ProxyHostSupervisor& proxyHost,
                        std::shared_ptr<const LatestProcesses> latest, ProcessCapture capture,
                        RecoveryStarter startRecovery);

  // Both run under the runtime's operation gate, one change at a time.
  void handleStarted(std::stop_token stop, const ProcessSnapshot& process) override;
  void handleStopped(std::stop_token stop, const ProcessSnapshot& process) override;
  // Decides the children of a just-assigned process that no table knows yet, so a tree that was
  // already running gets the parent's node to any depth.
  void assignExistingChildren(std::stop_token stop, int64_t parentProcessId);

 private:
  void carryOutAssignment(std::stop_token stop, const ProcessSnapshot& process, const ProcessIdentity& identity,
                          const NodeRecord& node);
  void recordBlocked(const ProcessSnapshot& process, const ProcessIdentity& identity, const std::string& reason);

  std::shared_ptr<FileLogger> logger_;
  const Configuration& configuration_;
  AllocationEngine& allocator_;
  ManagedProcesses& processes_;
  ProxyHostSupervisor& proxyHost_;
  const std::shared_ptr<const LatestProcesses> latest_;
  const ProcessCapture capture_;
  const RecoveryStarter startRecovery_;
};

}  // namespace zundra
