/*
 * Copies traffic counters from the proxy host into the allocator at a fixed period. Each pass
 * works on one list of assignments, asks in batches, and drops to single queries for the rest of
 * the run once the batch command is refused as unknown. A failed exchange ends the pass, and the
 * next beat starts over.
 */
#include "service/traffic_loop.h"

#include <algorithm>
#include <utility>

#include "base/periodic.h"
#include "service/proxy_host_supervisor.h"

namespace zundra {

TrafficLoop::TrafficLoop(std::shared_ptr<FileLogger> logger, AllocationEngine& allocator,
                         ProxyHostSupervisor& proxyHost, ProxyHostTimings timings)
    : logger_(std::move(logger)), allocator_(allocator), proxyHost_(proxyHost), timings_(timings) {}

void TrafficLoop::trafficLoop(std::stop_token stop) {
  bool batchMode = true;
  runEvery(stop, timings_.loopPeriod, [&] { pass(stop, batchMode); });
}

void TrafficLoop::pass(std::stop_token stop, bool& batchMode) {
  if (!proxyHost_.IsHealthy()) return;
  const std::vector<AssignmentSnapshot> assignments = allocator_.Assignments();
  if (assignments.empty()) return;
  if (batchMode) {
    if (pollTrafficBatch(stop, assignments)) return;
    logger_->Warn("代理核心不支持批量流量查询，已退回逐进程轮询。");
    batchMode = false;
  }
  // Also reached in the very pass that found batches unknown, so that beat still brings samples.
  pollTrafficIndividually(stop, assignments);
}

bool TrafficLoop::pollTrafficBatch(std::stop_token stop, const std::vector<AssignmentSnapshot>& assignments) {
  // 2500 assignments go out as 1024, 1024 and 452 ids.
  for (size_t first = 0; first < assignments.size(); first += kTrafficBatchLimit) {
    const size_t end = std::min(assignments.size(), first + kTrafficBatchLimit);
    ProxyHostRequest request;
    request.command = ProxyHostCommand::QueryTrafficBatch;
    request.processIds.reserve(end - first);
    for (size_t i = first; i < end; ++i) request.processIds.push_back(assignments[i].process.processId);
    auto answer = proxyHost_.sendWithTimeout(stop, timings_.exchangeTimeout, std::move(request));
    if (!answer) {
      logger_->Warn("读取流量失败。", answer.error());
      // True keeps batch mode: a failed exchange does not show that the command is unknown. The
      // remaining chunks are skipped, since each could wait for the full timeout.
      return true;
    }
    // Any other refusal also ends the pass, but leaves batch mode on.
    if (!answer->success) return answer->errorCode != "UNKNOWN_COMMAND";
    for (const TrafficSample& s : answer->traffic) {
      allocator_.UpdateTraffic(s.processId, s.bytesSent, s.bytesReceived, s.connectionEstablished, s.lastError);
    }
  }
  return true;
}

void TrafficLoop::pollTrafficIndividually(std::stop_token stop, const std::vector<AssignmentSnapshot>& assignments) {
  for (const AssignmentSnapshot& a : assignments) {
    ProxyHostRequest request;
    request.command = ProxyHostCommand::QueryTraffic;
    request.processId = a.process.processId;
    auto answer = proxyHost_.sendWithTimeout(stop, timings_.exchangeTimeout, std::move(request));
    if (!answer) {
      logger_->Warn("读取流量失败。", answer.error());
      return;
    }
    // A refusal here concerns one process, so the others are still asked.
    if (!answer->success) continue;
    allocator_.UpdateTraffic(a.process.processId, answer->bytesSent, answer->bytesReceived,
                             answer->connectionEstablished, answer->lastError);
  }
}

}  // namespace zundra
