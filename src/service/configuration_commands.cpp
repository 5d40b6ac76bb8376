/*
 * Handles the four commands by saving to the store and updating Configuration only when that
 * worked, so a failed save leaves the in-memory values as they were. saveSettings and activate
 * hold the operation gate throughout, which keeps process changes out until they finish. saveNodes
 * and deactivate release it before the longer work on processes and the proxy host, using copies
 * taken under it. Successful answers carry a snapshot built after the change.
 */
#include "service/configuration_commands.h"

#include <optional>
#include <utility>

#include "base/go_format.h"
#include "contracts/date_only.h"
#include "core/change_rules.h"
#include "core/node_normalization.h"
#include "core/process_policy.h"
#include "platform/process.h"
#include "service/host_assignments.h"
#include "service/node_store.h"
#include "service/proxy_host_supervisor.h"
#include "service/service_answers.h"

namespace zundra {

ConfigurationCommands::ConfigurationCommands(std::shared_ptr<FileLogger> logger, NodeStore& store,
                                             Configuration& configuration, AllocationEngine& allocator,
                                             ManagedProcesses& processes, ProxyHostLink& proxyHost,
                                             SnapshotBuilder& snapshots, std::mutex& operationGate,
                                             RecoveryStarter startRecovery, RandomFill random)
    : logger_(std::move(logger)),
      store_(store),
      configuration_(configuration),
      allocator_(allocator),
      processes_(processes),
      proxyHost_(proxyHost),
      snapshots_(snapshots),
      operationGate_(operationGate),
      startRecovery_(std::move(startRecovery)),
      random_(std::move(random)) {}

void ConfigurationCommands::registerWith(RequestDispatcher& dispatcher) {
  // The handlers capture `this`, so this object must outlive the dispatcher's use of them.
  dispatcher.setHandler(ServiceCommand::SaveNodes,
                        [this](std::stop_token s, const ServiceRequest& r) { return saveNodes(s, r); });
  dispatcher.setHandler(ServiceCommand::SaveSettings,
                        [this](std::stop_token s, const ServiceRequest& r) { return saveSettings(s, r); });
  dispatcher.setHandler(ServiceCommand::Activate,
                        [this](std::stop_token s, const ServiceRequest& r) { return activate(s, r); });
  dispatcher.setHandler(ServiceCommand::Deactivate,
                        [this](std::stop_token s, const ServiceRequest& r) { return deactivate(s, r); });
}

ServiceResponse ConfigurationCommands::success(const ServiceRequest& request, std::string message) {
  ServiceResponse answer = successAnswer(request, std::move(message));
  // This runs with the gate held in saveSettings and activate and without it in the other two. The
  // snapshot builder must therefore not lock the gate itself, as a std::mutex is not recursive.
  answer.snapshot = std::make_shared<const ServiceSnapshot>(snapshots_.snapshot());
  return answer;
}

ServiceResponse ConfigurationCommands::saveNodes(std::stop_token stop, const ServiceRequest& request) {
  if (!request.nodes) return failureAnswer(request, "INVALID_NODES", "缺少节点数据。");
  // Normalizing needs only the request's own data, so it runs before the gate is taken, and a bad
  // list is refused before anything is stored.
  auto normalized = normalizeNodes(*request.nodes, random_);
  if (!normalized) return failureAnswer(request, "INVALID_NODES", normalized.error().text());
  const std::vector<NodeRecord>& nodes = *normalized;

  bool active = false;
  std::vector<AssignmentSnapshot> assigned;
  PendingTable pending;
  {
    // One hold of the gate covers both the new list and the copies of the tables. A start handled
    // before it is in the copies; one handled after it is decided with the new nodes. Splitting
    // the block could let an assignment to an old node slip between.
    std::lock_guard gate(operationGate_);
    if (Status saved = store_.SaveNodes(nodes); !saved) return failureAnswer(request, "SAVE_FAILED", saved.error().text());
    configuration_.setNodes(nodes);
    active = configuration_.getSettings().isActive;
    assigned = allocator_.Assignments();
    pending = processes_.pendingSnapshot();
  }
  if (active) withdrawOrUpdateAssignments(stop, nodes, assigned, pending);
  return success(request, "节点已保存。");
}

void ConfigurationCommands::withdrawOrUpdateAssignments(std::stop_token stop, const std::vector<NodeRecord>& nodes,
                                                        const std::vector<AssignmentSnapshot>& assigned,
                                                        const PendingTable& pending) {
  ProxyHostSupervisor& host = proxyHost_.supervisor();
  // The date is read once, so a run across midnight judges all entries by the same day.
  const DateOnly today = Today();
  for (const AssignmentSnapshot& a : assigned) {
    const int64_t pid = a.process.processId;
    // The lookup goes by id: a node edited under the same id is sent to the host again, while one
    // missing from the new list leads to closing its processes.
    std::optional<NodeRecord> node = findUsableNode(nodes, a.nodeId, today);
    if (!node) {
      if (host.IsHealthy()) {
        if (Status removed = sendRemoveAssignment(host, stop, pid); !removed) {
          logger_->Warn("移除失效节点分配失败。", removed.error());
        }
      }
      // The process is closed even if the host was down or refused the removal, because it no
      // longer has a usable node.
      platform::KillTree(pid);
      allocator_.Remove(a.process);
      continue;
    }
    // With the host down there is nobody to update; the allocator keeps the entry.
    if (!host.IsHealthy()) continue;
    // The proxy host takes the node's new address, credentials and method for this process.
    if (Status updated = sendAddAssignment(host, stop, pid, *node); !updated) {
      logger_->Warn(goFormat("更新 PID=%d 节点失败，已暂停。", pid), updated.error());
      // Left running, the process could go on with the node's former data.
      processes_.suspendOrTerminate(pid);
      if (startRecovery_) startRecovery_();
    }
  }

  // The gate is taken again because process changes edit the pending table, and they may have done
  // so since the copy was made.
  std::lock_guard gate(operationGate_);
  for (const auto& [identity, entry] : pending) {
    std::optional<NodeRecord> node = findUsableNode(nodes, entry.node.id, today);
    if (!node) {
      platform::KillTree(identity.processId);
      // The entry goes together with its process, so no later replay tries to assign a closed one.
      processes_.removePending(identity);
    } else if (processes_.hasPending(identity)) {
      processes_.setPending(identity, pendingAssignment{entry.process, *std::move(node)});
    }
  }
}

ServiceResponse ConfigurationCommands::saveSettings(std::stop_token stop, const ServiceRequest& request) {
  std::lock_guard gate(operationGate_);
  if (!request.settings) return failureAnswer(request, "INVALID_SETTINGS", "缺少设置。");
  const ProfileSettings current = configuration_.getSettings();
  // The old targets must be taken before the settings are replaced, as the comparison further down
  // needs both lists.
  const std::vector<std::string> oldTargets = EffectiveProcessNames(current);

  // Activation changes only through Activate and Deactivate.
  ProfileSettings wanted = *request.settings;
  wanted.isActive = current.isActive;
  auto stored = store_.SaveSettings(wanted);
  if (!stored) return failureAnswer(request, "SAVE_FAILED", stored.error().text());
  // Memory takes the value the store handed back, not the one requested, so the two agree.
  configuration_.setSettings(*stored);

  // A host that is down is skipped, since activate syncs the policy after starting it. A failed
  // sync is only logged, because the settings are already saved.
  if (proxyHost_.supervisor().IsHealthy()) {
    if (Status synced = proxyHost_.syncPolicy(stop); !synced) logger_->Warn("同步策略失败。", synced.error());
  }
  // Processes chosen under the old target list are closed; a mere change between the built-in
  // modes, or of letter case or order, keeps them.
  if (stored->isActive && !sameTargets(oldTargets, EffectiveProcessNames(*stored))) {
    // Everything releaseAll returns is closed, not just what left the list: going from {a.exe,
    // b.exe} to {b.exe, c.exe} closes the released b.exe processes too.
    for (int64_t pid : processes_.releaseAll()) platform::KillTree(pid);
  }
  return success(request, "设置已保存。");
}

ServiceResponse ConfigurationCommands::activate(std::stop_token stop, const ServiceRequest& request) {
  std::lock_guard gate(operationGate_);
  // Starting from the current settings keeps every field but isActive as it was.
  ProfileSettings wanted = configuration_.getSettings();
  wanted.isActive = true;
  auto stored = store_.SaveSettings(wanted);
  if (!stored) return failureAnswer(request, "SAVE_FAILED", stored.error().text());
  configuration_.setSettings(*stored);

  ProxyHostSupervisor& host = proxyHost_.supervisor();
  // A start that fails leaves the settings active: the health loop starts recovery.
  if (!host.IsHealthy()) {
    // Activating again while the host is healthy skips the start and just repeats the policy sync.
    if (Status started = host.Start(stop); !started) {
      return failureAnswer(request, "PROXYHOST_START_FAILED", started.error().text());
    }
  }
  // Unlike in saveSettings, a failed sync is reported to the client here, and the healthy state
  // below is not set.
  if (Status synced = proxyHost_.syncPolicy(stop); !synced) {
    return failureAnswer(request, "POLICY_SYNC_FAILED", synced.error().text());
  }
  proxyHost_.setHealth(true, host.DriverReady(), "代理监听已启用。");
  return success(request, "代理监听已启用。");
}

ServiceResponse ConfigurationCommands::deactivate(std::stop_token stop, const ServiceRequest& request) {
  // Declared outside the locked block so that the answer and the closing of processes can follow
  // once the gate is free.
  std::optional<Error> saveFailed;
  std::vector<int64_t> pids;
  {
    std::lock_guard gate(operationGate_);
    ProfileSettings wanted = configuration_.getSettings();
    wanted.isActive = false;
    auto stored = store_.SaveSettings(wanted);
    if (stored) {
      configuration_.setSettings(*stored);
      // Going inactive and releasing share one hold of the gate. A start handled afterwards sees
      // inactive settings and returns, so it adds nothing that `pids` would miss. After a failed
      // save nothing is released and the processes keep running.
      pids = processes_.releaseAll();
    } else {
      saveFailed = stored.error();
    }
  }
  if (saveFailed) return failureAnswer(request, "SAVE_FAILED", saveFailed->text());

  // The processes are closed before the host is stopped, so that they do not run on without their
  // proxy.
  for (int64_t pid : pids) {
    // It may be one this service suspended.
    (void)platform::ResumeProcess(pid);
    platform::KillTree(pid);
  }
  (void)proxyHost_.supervisor().Stop(stop);
  proxyHost_.setHealth(false, false, "监听已停止，代理核心已退出。");
  // The number counts released pids: three pids report 3, even if KillTree also ended children of
  // theirs.
  return success(request, goFormat("已关闭 %d 个游戏进程并停止全部代理线程。", static_cast<int64_t>(pids.size())));
}

}  // namespace zundra
