#include "service/snapshot_builder.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "core/allocation.h"
#include "service/configuration.h"
#include "service/detection_latency.h"
#include "service/managed_processes.h"
#include "service/proxy_host_link.h"

namespace zundra {

namespace {
constexpr std::string_view kPendingState = "等待代理核心恢复";
}  // namespace

SnapshotBuilder::SnapshotBuilder(const AllocationEngine& allocator_, const ManagedProcesses& processes_,
                                 const Configuration& configuration_, const ProxyHostLink& proxyHost_, UtcClock clock_)
    : allocator(allocator_),
      processes(processes_),
      configuration(configuration_),
      proxyHost(proxyHost_),
      clock(std::move(clock_)) {}

ServiceSnapshot SnapshotBuilder::snapshot() const {
  ServiceSnapshot out;
  out.assignments = allocator.Assignments();
  const int64_t nowTicks = clock().ticks();
  for (const auto& [identity, entry] : processes.pendingSnapshot()) {
    AssignmentSnapshot a;
    a.process = identity;
    a.parentProcessId = entry.process.parentProcessId;
    a.processName = entry.process.processName;
    a.nodeId = entry.node.id;
    a.state = kPendingState;
    a.detectionLatencyMs = detectionLatencyAt(entry.process.creationTimeUtcTicks, nowTicks);
    out.assignments.push_back(std::move(a));
  }
  for (AssignmentSnapshot& b : processes.blockedValues()) out.assignments.push_back(std::move(b));
  // Node ids compare as bytes ("" < "10" < "2"), then process ids ascending. The records are
  // large: sort pointers to them and move each record once.
  std::vector<AssignmentSnapshot*> order;
  order.reserve(out.assignments.size());
  for (AssignmentSnapshot& a : out.assignments) order.push_back(&a);
  std::stable_sort(order.begin(), order.end(), [](const AssignmentSnapshot* x, const AssignmentSnapshot* y) {
    if (x->nodeId != y->nodeId) return x->nodeId < y->nodeId;
    return x->process.processId < y->process.processId;
  });
  std::vector<AssignmentSnapshot> sorted;
  sorted.reserve(order.size());
  for (AssignmentSnapshot* a : order) sorted.push_back(std::move(*a));
  out.assignments = std::move(sorted);
  out.nodes = configuration.getNodes();
  out.settings = configuration.getSettings();
  out.health = proxyHost.getHealth();
  return out;
}

ServiceResponse SnapshotBuilder::answer(const ServiceRequest& request) {
  ServiceResponse response;
  response.version = ProtocolVersion;
  response.requestId = request.requestId;
  response.success = true;
  ServiceSnapshot now = snapshot();
  std::lock_guard lock(lastSnapshotMu_);
  if (!lastSnapshot_ || !(*lastSnapshot_ == now)) lastSnapshot_ = std::make_shared<const ServiceSnapshot>(std::move(now));
  response.snapshot = lastSnapshot_;
  return response;
}

}  // namespace zundra
