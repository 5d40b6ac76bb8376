/*
 * Handles the command that tests proxy nodes, from picking them to answering the client. The tests
 * run on a copy of the node list with no lock held; the operation gate is then taken to merge the
 * results into the list as it now stands and save it. Tested nodes that came out unusable are next
 * withdrawn, first at the proxy host and then, under the gate again, from the allocator and the
 * pending entries. The answer carries a snapshot taken after all of that.
 */
#include "service/node_test_command.h"

#include <utility>
#include <vector>

#include "base/go_format.h"
#include "contracts/date_only.h"
#include "core/allocation.h"
#include "service/configuration.h"
#include "service/host_assignments.h"
#include "service/managed_processes.h"
#include "service/node_store.h"
#include "service/proxy_host_link.h"
#include "service/proxy_host_supervisor.h"
#include "service/service_answers.h"
#include "service/snapshot_builder.h"

namespace zundra {

NodeTestCommand::NodeTestCommand(std::shared_ptr<FileLogger> logger, NodeStore& store, Configuration& configuration,
                                 AllocationEngine& allocator, ManagedProcesses& processes, ProxyHostLink& proxyHost,
                                 SnapshotBuilder& snapshots, std::mutex& operationGate, NodeTest test)
    : logger_(std::move(logger)),
      store_(store),
      configuration_(configuration),
      allocator_(allocator),
      processes_(processes),
      proxyHost_(proxyHost),
      snapshots_(snapshots),
      operationGate_(operationGate),
      test_(std::move(test)) {}

void NodeTestCommand::registerWith(RequestDispatcher& dispatcher) {
  // The handler captures this object, so it must outlive the dispatcher's use of it.
  dispatcher.setHandler(ServiceCommand::TestNodes,
                        [this](std::stop_token s, const ServiceRequest& r) { return testNodes(s, r); });
}

ServiceResponse NodeTestCommand::testNodes(std::stop_token stop, const ServiceRequest& request) {
  const std::vector<NodeRecord> current = configuration_.getNodes();
  const std::set<std::string> requested = requestedNodeIds(current, request.nodeIds);
  const std::vector<NodeRecord> toTest = nodesToTest(current, requested);

  // No runtime lock while testing: other commands and process changes go on meanwhile.
  const std::vector<NodeRecord> tested = runNodeTests(stop, toTest, test_, logger_.get());

  {
    std::lock_guard gate(operationGate_);
    std::vector<NodeRecord> merged = mergeTestedNodes(configuration_.getNodes(), tested);
    configuration_.setNodes(merged);
    // A failed save is only logged: the merged list stays in the configuration and the client
    // still gets a success answer.
    if (Status saved = store_.SaveNodes(merged); !saved) logger_->Warn("保存检测结果失败。", saved.error());
  }
  // Called once the gate's scope has closed, because it locks the same non-recursive mutex itself.
  reconcileTestedNodes(stop, requested);

  // Counts the nodes found, not the ids asked for: three ids of which one is unknown give 2.
  ServiceResponse answer =
      successAnswer(request, goFormat("已检测 %d 个节点。", static_cast<int64_t>(toTest.size())));
  answer.snapshot = std::make_shared<const ServiceSnapshot>(snapshots_.snapshot());
  return answer;
}

void NodeTestCommand::reconcileTestedNodes(std::stop_token stop, const std::set<std::string>& requested) {
  const std::set<std::string> failed = unusableTestedNodeIds(configuration_.getNodes(), requested, Today());
  if (failed.empty()) return;

  std::vector<AssignmentSnapshot> affected;
  for (AssignmentSnapshot& a : allocator_.Assignments()) {
    if (failed.contains(a.nodeId)) affected.push_back(std::move(a));
  }
  // The processes keep running; they only lose their node.
  ProxyHostSupervisor& host = proxyHost_.supervisor();
  for (const AssignmentSnapshot& a : affected) {
    // Asked before each send, since the host may fail partway; a skipped or failed send does not
    // keep the assignment from being removed below.
    if (!host.IsHealthy()) continue;
    if (Status removed = sendRemoveAssignment(host, stop, a.process.processId); !removed) {
      logger_->Warn(goFormat("移除检测失败节点的 PID=%d 分配失败。", a.process.processId), removed.error());
    }
  }

  std::lock_guard gate(operationGate_);
  for (const AssignmentSnapshot& a : affected) allocator_.Remove(a.process);
  for (const auto& [identity, entry] : processes_.pendingSnapshot()) {
    if (failed.contains(entry.node.id)) processes_.removePending(identity);
  }
}

}  // namespace zundra
