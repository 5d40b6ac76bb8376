/*
 * Freezes the affected processes, restarts the proxy host and replays its policy and assignments
 * before letting them run again. start launches runPass as a task; runPass calls
 * replayAfterRestart up to three times and begins a cool-down if none succeeds. The operation gate
 * is held for changes to the process and assignment tables, but not while waiting for the proxy
 * host, so process changes can still be handled meanwhile.
 */
#include "service/proxy_host_recovery.h"

#include <chrono>
#include <exception>
#include <unordered_set>
#include <utility>

#include "base/go_format.h"
#include "base/sync.h"
#include "base/time.h"
#include "contracts/date_only.h"
#include "platform/process.h"
#include "service/detection_latency.h"
#include "service/host_assignments.h"
#include "service/proxy_host_supervisor.h"

namespace zundra {
namespace {

// Bounds the restart attempts in one pass and also the sweeps over pending entries at service
// start.
constexpr int kAttempts = 3;

}  // namespace

ProxyHostRecovery::ProxyHostRecovery(std::shared_ptr<FileLogger> logger, const Configuration& configuration,
                                     AllocationEngine& allocator, ManagedProcesses& processes,
                                     ProxyHostLink& proxyHost, std::mutex& operationGate,
                                     std::function<std::stop_token()> runtimeStop, ProxyHostTimings timings)
    : logger_(std::move(logger)),
      configuration_(configuration),
      allocator_(allocator),
      processes_(processes),
      proxyHost_(proxyHost),
      operationGate_(operationGate),
      runtimeStop_(std::move(runtimeStop)),
      timings_(timings),
      tasks_([this](const std::string& failure) { logger_->Warn(goFormat("代理核心恢复流程异常: %v", failure)); }) {}

ProxyHostRecovery::~ProxyHostRecovery() { close(); }

void ProxyHostRecovery::start() {
  // Held across the spawn: close either sees this task when it joins, or has set closed_ first and
  // nothing is spawned.
  std::lock_guard lock(launchMu_);
  if (closed_) return;
  Status spawned = tasks_.spawn([this](std::stop_token own) {
    // The pass follows the runtime's token; closing this part ends it as well.
    LinkedStopSource stopCtx(runtimeStop_());
    // Declared after stopCtx and so destroyed before it; the callback cannot touch a source that
    // is already gone.
    std::stop_callback closing(own, [&stopCtx] { stopCtx.requestStop(); });
    recoverProxyHost(stopCtx.token());
  });
  if (!spawned) logger_->Warn(goFormat("代理核心恢复流程异常: %v", spawned.error().text()));
}

void ProxyHostRecovery::close() {
  {
    std::lock_guard lock(launchMu_);
    closed_ = true;
  }
  // The lock is released before the join, so a start arriving meanwhile sees closed_ and returns
  // instead of waiting for the running pass.
  tasks_.requestStop();
  tasks_.wait();
}

bool ProxyHostRecovery::waitIdle(std::chrono::milliseconds limit) { return tasks_.waitFor(limit); }

void ProxyHostRecovery::recoverProxyHost(std::stop_token stopCtx) {
  try {
    runPass(stopCtx);
  } catch (const std::exception& e) {
    logger_->Warn(goFormat("代理核心恢复流程异常: %v", e.what()));
  } catch (...) {
    logger_->Warn("代理核心恢复流程异常: unknown");
  }
}

void ProxyHostRecovery::runPass(std::stop_token stopCtx) {
  if (!configuration_.getSettings().isActive || stopCtx.stop_requested()) return;
  if (unixNanosNow() < cooldownUntil.load()) return;
  // A pass that finds another one running leaves rather than queues, since a queued pass would
  // freeze and replay everything a second time.
  std::unique_lock gate(recoveryGate, std::try_to_lock);
  if (!gate.owns_lock()) return;

  std::vector<AssignmentSnapshot> assignments;
  {
    // The copy and the freeze under one hold of the gate: a process change cannot slip between
    // them, and the freeze's check-and-record stays whole.
    std::lock_guard operation(operationGate_);
    assignments = allocator_.Assignments();
    std::vector<int64_t> affected;
    std::unordered_set<int64_t> seen;
    // One process can be assigned, pending and blocked at once; the set keeps the first mention.
    // Ids 7, 9 and then 7 again give the list 7, 9, so 7 is frozen once.
    auto add = [&](int64_t pid) {
      if (seen.insert(pid).second) affected.push_back(pid);
    };
    for (const AssignmentSnapshot& a : assignments) add(a.process.processId);
    for (const auto& [identity, entry] : processes_.pendingSnapshot()) add(identity.processId);
    for (const ProcessIdentity& identity : processes_.blockedKeys()) add(identity.processId);
    for (int64_t pid : affected) processes_.suspendOrTerminate(pid);
  }
  proxyHost_.setHealth(false, false, "代理核心恢复中，相关游戏已暂停。");

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Stopped or switched off: the frozen games stay frozen; stop and deactivation close them.
    if (stopCtx.stop_requested() || !configuration_.getSettings().isActive) return;
    // A retry sends the same copied assignments from the first one again, including those the
    // proxy host took before the earlier attempt failed.
    Status replayed = replayAfterRestart(stopCtx, assignments);
    if (replayed) {
      recoveryFails.store(0);
      cooldownUntil.store(0);
      proxyHost_.setHealth(true, proxyHost_.supervisor().DriverReady(), "代理核心已恢复，分配已重放。");
      return;
    }
    logger_->Warn("代理核心恢复尝试失败。", replayed.error());
    // A stop during the pause ends the pass without counting a failed round or starting a
    // cool-down.
    if (!sleepFor(stopCtx, timings_.attemptPauses[attempt])) return;
  }

  // fetch_add returns the old value, so the first failed pass is logged as round 1. A success sets
  // the count back to 0.
  const int32_t n = recoveryFails.fetch_add(1) + 1;
  cooldownUntil.store(unixNanosNow() + std::chrono::nanoseconds(timings_.cooldown).count());
  logger_->Fail(goFormat("代理核心连续恢复失败（第 %d 轮），已进入 %v 冷却期以避免反复重载内核驱动。", n, timings_.cooldown));
  proxyHost_.setHealth(false, false, goFormat("代理核心恢复失败，已进入 %v 冷却；请检查驱动与日志。", timings_.cooldown));
}

Status ProxyHostRecovery::replayAfterRestart(std::stop_token stop, const std::vector<AssignmentSnapshot>& assignments) {
  ProxyHostSupervisor& host = proxyHost_.supervisor();
  // Start returns at once while the host is connected, so a retry after a refused policy or
  // assignment reuses the running host; after a broken channel it launches a new one.
  if (Status started = host.Start(stop); !started) return started;
  if (Status synced = proxyHost_.syncPolicy(stop); !synced) return synced;

  const std::vector<NodeRecord> nodes = configuration_.getNodes();
  for (const AssignmentSnapshot& a : assignments) {
    const NodeRecord* node = nullptr;
    for (const NodeRecord& n : nodes) {
      if (n.id == a.nodeId) {
        node = &n;
        break;
      }
    }
    if (node == nullptr) continue;  // deleted meanwhile: nothing to send, no failure
    // A failed assignment fails the whole attempt and the processes stay frozen. A failed pending
    // entry below does not: it just stays pending.
    if (Status sent = sendAddAssignment(host, stop, a.process.processId, *node); !sent) return sent;
  }

  // Every entry pending now, including those that failed while this pass ran: a game frozen
  // for its assignment runs again only with its node.
  for (const auto& [identity, entry] : processes_.pendingSnapshot()) {
    (void)carryOutPending(stop, identity, entry, "恢复后已代理");
  }
  // Comes last, once the policy and the assignments are in place.
  resumeFrozen();
  return okStatus();
}

bool ProxyHostRecovery::carryOutPending(std::stop_token stop, const ProcessIdentity& identity,
                                        const pendingAssignment& entry, const std::string& state) {
  // Sent without the operation gate, because an exchange may take as long as its time-out.
  if (!sendAddAssignment(proxyHost_.supervisor(), stop, identity.processId, entry.node)) return false;
  const int64_t latency = detectionLatency(entry.process.creationTimeUtcTicks);
  std::lock_guard operation(operationGate_);
  // The entry may have been removed while the request was under way; committing it then would
  // record an assignment nobody waits for. The result is still true, because the proxy host took
  // the request.
  if (processes_.hasPending(identity)) {
    processes_.removePending(identity);
    allocator_.Commit(entry.process, entry.node, latency, state);
  }
  return true;
}

void ProxyHostRecovery::resumeFrozen() {
  std::lock_guard operation(operationGate_);
  // Suspended processes are known by id alone, so the pending identities are reduced to ids for
  // the comparison.
  std::unordered_set<int64_t> stillPending;
  for (const auto& [identity, entry] : processes_.pendingSnapshot()) stillPending.insert(identity.processId);
  for (int64_t pid : processes_.suspendedKeys()) {
    // Its assignment was not taken: running it now would send its traffic past its node.
    if (stillPending.contains(pid)) continue;
    // A process that could not be resumed stays in the suspended set, where a later pass finds it
    // again.
    if (platform::ResumeProcess(pid)) processes_.removeSuspended(pid);
  }
}

void ProxyHostRecovery::replayBootPendings(std::stop_token stop) {
  for (int pass = 0; pass < kAttempts; ++pass) {
    if (stop.stop_requested() || !proxyHost_.supervisor().IsHealthy()) return;
    // Taken anew in each sweep: accepted entries are gone and refused ones get another try. If two
    // of five entries are refused, the next sweep sees those two plus newcomers.
    const PendingTable pending = processes_.pendingSnapshot();
    if (pending.empty()) return;
    const DateOnly today = Today();
    for (const auto& [identity, entry] : pending) {
      if (IsNodeUsable(today, entry.node)) {
        (void)carryOutPending(stop, identity, entry, "启动后已代理");
      } else {
        // Its node went out of use meanwhile; the process is left alone.
        std::lock_guard operation(operationGate_);
        processes_.removePending(identity);
      }
    }
  }
}

}  // namespace zundra
