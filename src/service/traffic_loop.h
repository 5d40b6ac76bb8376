#pragma once
// TrafficLoop: once a beat, asks the proxy host for the byte counters and connection state of
// every assigned process and writes them into the allocation engine, from where the snapshot
// shows them. It asks in batches, and per process from the first time the proxy host says it
// does not know the batch question.

#include <memory>
#include <stop_token>
#include <vector>

#include "contracts/service_protocol.h"
#include "core/allocation.h"
#include "service/file_logger.h"
#include "service/proxy_host_timings.h"

namespace zundra {

// The proxy host refuses larger batches.
inline constexpr size_t kTrafficBatchLimit = 1024;

class TrafficLoop {
 public:
  TrafficLoop(std::shared_ptr<FileLogger> logger, AllocationEngine& allocator, ProxyHostSupervisor& proxyHost,
              ProxyHostTimings timings);

  // Runs until `stop` fires; every run starts in batch mode again.
  void trafficLoop(std::stop_token stop);
  // One pass; `batchMode` is the loop's flag, cleared here for good when batches are unknown.
  void pass(std::stop_token stop, bool& batchMode);
  // False only when the proxy host does not know the batch command; the samples of earlier
  // chunks stay applied.
  bool pollTrafficBatch(std::stop_token stop, const std::vector<AssignmentSnapshot>& assignments);
  void pollTrafficIndividually(std::stop_token stop, const std::vector<AssignmentSnapshot>& assignments);

 private:
  std::shared_ptr<FileLogger> logger_;
  AllocationEngine& allocator_;
  ProxyHostSupervisor& proxyHost_;
  const ProxyHostTimings timings_;
};

}  // namespace zundra
