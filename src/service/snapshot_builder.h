#pragma once
// SnapshotBuilder: what the desktop client sees, as one ServiceSnapshot: the assignments with
// the pending and blocked entries, the nodes, the settings and the health.

#include <memory>
#include <mutex>

#include "base/time.h"
#include "contracts/service_protocol.h"

namespace zundra {

class AllocationEngine;
class Configuration;
class ManagedProcesses;
class ProxyHostLink;

class SnapshotBuilder {
 public:
  SnapshotBuilder(const AllocationEngine& allocator, const ManagedProcesses& processes,
                  const Configuration& configuration, const ProxyHostLink& proxyHost, UtcClock clock);

  // A new record: assignments, pending entries ("等待代理核心恢复") and blocked entries sorted
  // by node id (byte order) and process id, then nodes, settings and health. Reads each source
  // under its own lock; does not take the operation gate.
  ServiceSnapshot snapshot() const;
  // Command GetSnapshot: success with a fresh snapshot. While the state stays the same, the
  // answers share one snapshot, so its JSON text is made only once.
  ServiceResponse answer(const ServiceRequest& request);

 private:
  const AllocationEngine& allocator;
  const ManagedProcesses& processes;
  const Configuration& configuration;
  const ProxyHostLink& proxyHost;
  const UtcClock clock;
  // A leaf lock: guards the last snapshot answered.
  std::mutex lastSnapshotMu_;
  std::shared_ptr<const ServiceSnapshot> lastSnapshot_;
};

}  // namespace zundra
