#pragma once
// Command TestNodes: tests the requested nodes (all when none are named) at most six at a time
// with no runtime lock held, merges the results into the node list as it is afterwards, stores
// it, and withdraws the assignments of every tested node that is no longer usable.

#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

#include "contracts/service_protocol.h"
#include "service/file_logger.h"
#include "service/node_tester.h"
#include "service/request_dispatch.h"

namespace zundra {

class AllocationEngine;
class Configuration;
class ManagedProcesses;
class NodeStore;
class ProxyHostLink;
class SnapshotBuilder;

class NodeTestCommand {
 public:
  // `test` measures one node; `operationGate` is the runtime's.
  NodeTestCommand(std::shared_ptr<FileLogger> logger, NodeStore& store, Configuration& configuration,
                  AllocationEngine& allocator, ManagedProcesses& processes, ProxyHostLink& proxyHost,
                  SnapshotBuilder& snapshots, std::mutex& operationGate, NodeTest test);

  void registerWith(RequestDispatcher& dispatcher);

  ServiceResponse testNodes(std::stop_token stop, const ServiceRequest& request);
  // Withdraws the assignments and pending entries of requested nodes that are not usable today.
  void reconcileTestedNodes(std::stop_token stop, const std::set<std::string>& requested);

 private:
  std::shared_ptr<FileLogger> logger_;
  NodeStore& store_;
  Configuration& configuration_;
  AllocationEngine& allocator_;
  ManagedProcesses& processes_;
  ProxyHostLink& proxyHost_;
  SnapshotBuilder& snapshots_;
  std::mutex& operationGate_;
  const NodeTest test_;
};

}  // namespace zundra
