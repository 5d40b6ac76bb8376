/*
 * Gives out copies of the service's state and assembles them into one snapshot for the client.
 * Nodes and settings share configMu, which lets readers in together, while health has its own
 * mutex. The snapshot merges allocated, pending and blocked processes into one sorted list, then
 * calls the three getters one after another. Each takes its lock separately, so a change made in
 * between can show in one part and not in another.
 */
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/allocation.h"
#include "core/process_policy.h"
#include "platform/process.h"
#include "service/detection_latency.h"
#include "service/service_runtime.h"

// What the desktop client sees: the accessors of nodes, settings and health, the snapshot record
// and the process lookup.

namespace zundra {

namespace {
constexpr std::string_view kPendingState = "等待代理核心恢复";
}  // namespace

// The copy is made under the lock, so callers can keep and change it while setNodes replaces the
// list.
std::vector<NodeRecord> ServiceRuntime::getNodes() {
  std::shared_lock lock(configMu);
  return nodes;
}

void ServiceRuntime::setNodes(std::vector<NodeRecord> list) {
  std::unique_lock lock(configMu);
  nodes = std::move(list);
}

ProfileSettings ServiceRuntime::getSettings() {
  std::shared_lock lock(configMu);
  return settings;
}

void ServiceRuntime::setSettings(ProfileSettings value) {
  std::unique_lock lock(configMu);
  settings = std::move(value);
}

HealthSnapshot ServiceRuntime::getHealth() {
  std::lock_guard lock(healthMu);
  return health;
}

void ServiceRuntime::setHealth(bool proxyHostHealthy, bool driverReady, std::string message) {
  HealthSnapshot next;
  next.serviceHealthy = true;
  next.proxyHostHealthy = proxyHostHealthy;
  next.driverReady = driverReady;
  next.message = std::move(message);
  next.updatedAt = UtcTime::now();
  // The record is built before locking, so readers wait only for the move and never see
  // half-updated health.
  std::lock_guard lock(healthMu);
  health = std::move(next);
}

ServiceSnapshot ServiceRuntime::snapshot() {
  ServiceSnapshot out;
  out.assignments = allocator->Assignments();
  for (const auto& [identity, entry] : pendingSnapshot()) {
    AssignmentSnapshot a;
    a.process = identity;
    a.parentProcessId = entry.process.parentProcessId;
    a.processName = entry.process.processName;
    a.nodeId = entry.node.id;
    a.state = kPendingState;
    a.detectionLatencyMs = detectionLatency(entry.process.creationTimeUtcTicks);
    out.assignments.push_back(std::move(a));
  }
  for (AssignmentSnapshot& b : blockedValues()) out.assignments.push_back(std::move(b));
  // Node ids compare as bytes ("" < "10" < "2"), then process ids ascending. The records are
  // large: sort pointers to them and move each record once.
  std::vector<AssignmentSnapshot*> order;
  order.reserve(out.assignments.size());
  for (AssignmentSnapshot& a : out.assignments) order.push_back(&a);
  // Stable, so records with the same node and process id keep the order they were added:
  // allocated, then pending, then blocked.
  std::stable_sort(order.begin(), order.end(), [](const AssignmentSnapshot* x, const AssignmentSnapshot* y) {
    if (x->nodeId != y->nodeId) return x->nodeId < y->nodeId;
    return x->process.processId < y->process.processId;
  });
  std::vector<AssignmentSnapshot> sorted;
  sorted.reserve(order.size());
  for (AssignmentSnapshot* a : order) sorted.push_back(std::move(*a));
  // The pointers in order refer to the old list's elements, so it is replaced only after every
  // record has been moved out.
  out.assignments = std::move(sorted);
  out.nodes = getNodes();
  out.settings = getSettings();
  out.health = getHealth();
  return out;
}

// A missing id and an unknown process get different error codes. The name is looked up in a
// process list captured for this call and returned in normalized form.
ServiceResponse ServiceRuntime::resolveProcess(const ServiceRequest& request) {
  ServiceResponse answer;
  answer.version = ProtocolVersion;
  answer.requestId = request.requestId;
  if (!request.processId) {
    answer.errorCode = "INVALID_PID";
    answer.message = "缺少进程 ID。";
    return answer;
  }
  // A failed snapshot reads as a process that does not exist.
  auto processes = platform::CaptureProcesses();
  if (processes.ok()) {
    if (auto it = processes->find(*request.processId); it != processes->end()) {
      answer.success = true;
      answer.value = NormalizeProcessName(it->second.processName);
      return answer;
    }
  }
  answer.errorCode = "PROCESS_NOT_FOUND";
  answer.message = "找不到指定进程。";
  return answer;
}

}  // namespace zundra
