#pragma once
// The four commands through which the desktop client changes what the service does:
// SaveNodes replaces the node list, SaveSettings the profile settings, Activate switches
// proxying on and Deactivate switches it off. Each stores its change first and then brings the
// running processes and the proxy host in line with it.

#include <memory>
#include <mutex>
#include <stop_token>

#include "contracts/service_protocol.h"
#include "core/allocation.h"
#include "core/mac.h"
#include "service/change_handling.h"
#include "service/configuration.h"
#include "service/file_logger.h"
#include "service/managed_processes.h"
#include "service/proxy_host_link.h"
#include "service/request_dispatch.h"
#include "service/snapshot_builder.h"

namespace zundra {

class NodeStore;

class ConfigurationCommands {
 public:
  // `random` supplies the bytes of new MAC addresses; `operationGate` is the runtime's.
  ConfigurationCommands(std::shared_ptr<FileLogger> logger, NodeStore& store, Configuration& configuration,
                        AllocationEngine& allocator, ManagedProcesses& processes, ProxyHostLink& proxyHost,
                        SnapshotBuilder& snapshots, std::mutex& operationGate, RecoveryStarter startRecovery,
                        RandomFill random);

  // SaveNodes (1), SaveSettings (2), Activate (3) and Deactivate (4).
  void registerWith(RequestDispatcher& dispatcher);

  // `stop` bounds the exchanges with the proxy host and its start and stop.
  ServiceResponse saveNodes(std::stop_token stop, const ServiceRequest& request);
  ServiceResponse saveSettings(std::stop_token stop, const ServiceRequest& request);
  ServiceResponse activate(std::stop_token stop, const ServiceRequest& request);
  ServiceResponse deactivate(std::stop_token stop, const ServiceRequest& request);

 private:
  // Brings the copied assignments and pending entries in line with the new node list.
  void withdrawOrUpdateAssignments(std::stop_token stop, const std::vector<NodeRecord>& nodes,
                                   const std::vector<AssignmentSnapshot>& assigned, const PendingTable& pending);
  ServiceResponse success(const ServiceRequest& request, std::string message);

  std::shared_ptr<FileLogger> logger_;
  NodeStore& store_;
  Configuration& configuration_;
  AllocationEngine& allocator_;
  ManagedProcesses& processes_;
  ProxyHostLink& proxyHost_;
  SnapshotBuilder& snapshots_;
  std::mutex& operationGate_;
  const RecoveryStarter startRecovery_;
  const RandomFill random_;
};

}  // namespace zundra
