/*
 * Carries out the allocator's decision for each started process and clears the records of each
 * stopped one. handleStarted passes an assigned process to carryOutAssignment, which commits once
 * the proxy host has accepted the node and then feeds existing children back into handleStarted.
 * LatestProcesses supplies the list for that step from the scanner's last successful pass. An
 * assignment that cannot be delivered waits as a pending entry in ManagedProcesses.
 */
#include "service/change_handling.h"

#include <utility>

#include "base/go_format.h"
#include "contracts/date_only.h"
#include "core/change_rules.h"
#include "service/detection_latency.h"
#include "service/host_assignments.h"
#include "service/proxy_host_supervisor.h"

namespace zundra {
namespace {

// The system can reuse a pid after a process exits, so the creation time is part of the identity
// and keeps a newer process from being taken for the old one.
ProcessIdentity identityOf(const ProcessSnapshot& process) {
  return ProcessIdentity{process.processId, process.creationTimeUtcTicks};
}

}  // namespace

ProcessCapture LatestProcesses::recording(ProcessCapture capture) {
  // The wrapper holds `this`, so this object must outlive it. A failed pass leaves the former list
  // in place.
  return [this, capture = std::move(capture)]() -> Result<platform::ProcessMap> {
    auto taken = capture();
    if (taken) {
      // The full map is copied before the lock is taken, so readers do not wait for the copy.
      auto kept = std::make_shared<const platform::ProcessMap>(*taken);
      std::lock_guard lock(mu_);
      latest_ = std::move(kept);
    }
    return taken;
  };
}

Result<std::shared_ptr<const platform::ProcessMap>> LatestProcesses::get(const ProcessCapture& fallback) const {
  {
    std::lock_guard lock(mu_);
    if (latest_) return latest_;
  }
  if (!fallback) return Error("no process list");
  // The lock is already released here, because a capture may take long. Its result is not stored,
  // so calls before the first recorded pass capture anew each time.
  auto taken = fallback();
  if (!taken) return taken.error();
  return std::make_shared<const platform::ProcessMap>(*std::move(taken));
}

ProcessChangeHandling::ProcessChangeHandling(std::shared_ptr<FileLogger> logger, const Configuration& configuration,
                                             AllocationEngine& allocator, ManagedProcesses& processes,
                                             ProxyHostSupervisor& proxyHost,
                                             std::shared_ptr<const LatestProcesses> latest, ProcessCapture capture,
                                             RecoveryStarter startRecovery)
    : logger_(std::move(logger)),
      configuration_(configuration),
      allocator_(allocator),
      processes_(processes),
      proxyHost_(proxyHost),
      latest_(std::move(latest)),
      capture_(std::move(capture)),
      startRecovery_(std::move(startRecovery)) {}

void ProcessChangeHandling::handleStarted(std::stop_token stop, const ProcessSnapshot& process) {
  const ProfileSettings settings = configuration_.getSettings();
  if (!settings.isActive) return;  // standby: start events mean nothing
  const ProcessIdentity identity = identityOf(process);
  // A pending process already has its node; deciding again could give it another.
  if (processes_.hasPending(identity)) return;

  const Decision decision = allocator_.Decide(process, settings, configuration_.getNodes(), Today());
  switch (decision.kind) {
    case DecisionKind::DecisionIgnore:
      // An earlier decision may have blocked this process, so the old record has to go.
      processes_.removeBlocked(identity);
      // Logging is limited to the emulator family, as a line for each unrelated process would
      // flood the log.
      if (isEmulatorFamilyProcess(process.processName)) {
        logger_->Info(goFormat("忽略 PID=%d (%s)：%s", process.processId, process.processName, decision.reason));
      }
      return;
    case DecisionKind::DecisionBlock:
      logger_->Warn(goFormat("阻断 PID=%d：%s", process.processId, decision.reason));
      recordBlocked(process, identity, decision.reason);
      // While the proxy host runs it blocks an unassigned target's connections itself.
      if (!proxyHost_.IsHealthy()) processes_.suspendOrTerminate(process.processId);
      return;
    case DecisionKind::DecisionAssign:
      processes_.removeBlocked(identity);
      if (decision.node) carryOutAssignment(stop, process, identity, *decision.node);
      return;
  }
}

void ProcessChangeHandling::recordBlocked(const ProcessSnapshot& process, const ProcessIdentity& identity,
                                          const std::string& reason) {
  AssignmentSnapshot record;
  record.process = identity;
  record.parentProcessId = process.parentProcessId;
  record.processName = process.processName;
  record.state = "已阻断：" + reason;
  record.detectionLatencyMs = detectionLatency(process.creationTimeUtcTicks);
  processes_.setBlocked(identity, std::move(record));
}

void ProcessChangeHandling::carryOutAssignment(std::stop_token stop, const ProcessSnapshot& process,
                                               const ProcessIdentity& identity, const NodeRecord& node) {
  // The replays after start-up and after recovery carry a pending entry out once the proxy
  // host is up; the process keeps running meanwhile.
  if (!proxyHost_.IsHealthy() && proxyHost_.IsStarting()) {
    processes_.setPending(identity, pendingAssignment{process, node});
    return;
  }
  // Sending precedes Commit, so a node the host refused is not recorded as assigned. A host that
  // is neither healthy nor starting also comes this way and takes the failure branch if the send
  // fails.
  if (Status sent = sendAddAssignment(proxyHost_, stop, process.processId, node); !sent) {
    logger_->Warn(goFormat("PID=%d 分配失败，已暂停等待恢复。", process.processId), sent.error());
    // The entry is stored before recovery is started, so the recovery pass can find it.
    processes_.setPending(identity, pendingAssignment{process, node});
    processes_.suspendOrTerminate(process.processId);
    if (startRecovery_) startRecovery_();
    return;
  }
  const int64_t latency = detectionLatency(process.creationTimeUtcTicks);
  allocator_.Commit(process, node, latency);  // state "等待网络连接"
  // Removing the entry after Commit means a formerly pending process is never missing from both
  // tables.
  processes_.removePending(identity);
  logger_->Info(goFormat("PID=%d 在 %dms 内分配到节点 %s。", process.processId, latency, node.id));
  assignExistingChildren(stop, process.processId);
}

void ProcessChangeHandling::assignExistingChildren(std::stop_token stop, int64_t parentProcessId) {
  auto running = latest_ ? latest_->get(capture_) : Result<std::shared_ptr<const platform::ProcessMap>>(Error(""));
  if (!running) return;  // no list: nothing to hand on
  // `running` shares ownership of the list, so the loop stays valid even if a scan replaces the
  // latest one meanwhile.
  for (const auto& [pid, child] : **running) {
    if (child.parentProcessId != parentProcessId) continue;
    const ProcessIdentity identity = identityOf(child);
    // Children that already have a record are skipped. With parent 100, child 200 and grandchild
    // 300, committing 100 handles 200, and committing 200 in turn handles 300. A child that is not
    // committed ends that branch.
    if (allocator_.FindByPID(pid) || processes_.hasPending(identity) || processes_.hasBlocked(identity)) continue;
    handleStarted(stop, child);
  }
}

void ProcessChangeHandling::handleStopped(std::stop_token stop, const ProcessSnapshot& process) {
  const ProcessIdentity identity = identityOf(process);
  processes_.removePending(identity);
  processes_.removeBlocked(identity);
  processes_.removeSuspended(process.processId);
  // Remove comes first in the condition, so the allocator forgets the process even when the host
  // is down. The host gets a message only if it is healthy and the process was assigned.
  if (!allocator_.Remove(identity) || !proxyHost_.IsHealthy()) return;
  if (Status removed = sendRemoveAssignment(proxyHost_, stop, process.processId); !removed) {
    logger_->Warn(goFormat("清理 PID=%d 代理失败。", process.processId), removed.error());
  }
}

}  // namespace zundra
