#pragma once
// Tests look inside a ServiceRuntime through this friend. Add accessors here as needed; keep
// them plain reads and writes of the runtime's own fields.

#include <cstdint>
#include <mutex>
#include <stop_token>

#include "service/service_runtime.h"

namespace zundra {

struct ServiceRuntimeProbe {
  static int64_t trackedTasks(ServiceRuntime& r) { return r.wg.count(); }
  static std::mutex& operationGate(ServiceRuntime& r) { return r.operationGate; }
  static BoundedQueue<ProcessChange>& processChanges(ServiceRuntime& r) { return r.processChanges; }
  // Fires the runtime's stop token without the rest of Stop.
  static void fireStopToken(ServiceRuntime& r) {
    std::lock_guard lock(r.stopMu);
    r.stopCancel.request_stop();
  }
  static FileLogger& logger(ServiceRuntime& r) { return *r.logger; }
  static AllocationEngine& allocator(ServiceRuntime& r) { return *r.allocator; }
  static NodeStore& store(ServiceRuntime& r) { return *r.store; }
};

}  // namespace zundra
