#pragma once
// ProxyHostRecovery: brings the proxy host back after it died, hung or lost its driver, without
// letting a game's traffic leak or leaving a game broken. A pass freezes every affected game,
// restarts the proxy host, sends the policy, every assignment and every pending assignment
// again, and lets the games run on; after three failed attempts it rests for a cool-down so the
// kernel driver is not reloaded in a tight loop. It also carries out the assignments held
// pending while the proxy host was starting with the service.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/error.h"
#include "base/task_group.h"
#include "core/allocation.h"
#include "service/configuration.h"
#include "service/file_logger.h"
#include "service/managed_processes.h"
#include "service/proxy_host_link.h"
#include "service/proxy_host_timings.h"

namespace zundra {

class ProxyHostRecovery {
 public:
  // `runtimeStop` gives the runtime's current stop token; `operationGate` is the runtime's.
  ProxyHostRecovery(std::shared_ptr<FileLogger> logger, const Configuration& configuration, AllocationEngine& allocator,
                    ManagedProcesses& processes, ProxyHostLink& proxyHost, std::mutex& operationGate,
                    std::function<std::stop_token()> runtimeStop, ProxyHostTimings timings);
  // Closes and joins every pass.
  ~ProxyHostRecovery();
  ProxyHostRecovery(const ProxyHostRecovery&) = delete;
  ProxyHostRecovery& operator=(const ProxyHostRecovery&) = delete;

  // Starts a pass as a task of its own and returns at once; any caller at any time.
  void start();
  // No pass starts any more; running ones are told to stop and joined.
  void close();
  // True when no pass runs any more; gives up after `limit`.
  bool waitIdle(std::chrono::milliseconds limit);

  // One pass on the runtime's token `stopCtx`; returns at once when another pass runs or the
  // cool-down lasts.
  void recoverProxyHost(std::stop_token stopCtx);
  // Restarts the proxy host (nothing when it is connected), sends the policy and the given
  // assignments and pending entries, and resumes the frozen processes.
  Status replayAfterRestart(std::stop_token stop, const std::vector<AssignmentSnapshot>& assignments);
  // At service start: the processes seen while the proxy host was starting.
  void replayBootPendings(std::stop_token stop);

  // Passes that ended in a cool-down since the last success.
  int32_t failedPasses() const { return recoveryFails.load(); }

 private:
  void runPass(std::stop_token stopCtx);
  // AddAssignment for a pending entry and, when the proxy host took it and the entry is still
  // pending, the assignment committed with `state`.
  bool carryOutPending(std::stop_token stop, const ProcessIdentity& identity, const pendingAssignment& entry,
                       const std::string& state);
  void resumeFrozen();

  std::shared_ptr<FileLogger> logger_;
  const Configuration& configuration_;
  AllocationEngine& allocator_;
  ManagedProcesses& processes_;
  ProxyHostLink& proxyHost_;
  std::mutex& operationGate_;
  const std::function<std::stop_token()> runtimeStop_;
  const ProxyHostTimings timings_;

  std::mutex recoveryGate;  // only ever tried: one pass at a time
  std::atomic<int32_t> recoveryFails{0};
  std::atomic<int64_t> cooldownUntil{0};  // unix nanoseconds; 0 = none

  std::mutex launchMu_;  // guards closed_ against a start racing close
  bool closed_ = false;
  // Last, so passes are joined before the fields they use go away.
  TaskGroup tasks_;
};

}  // namespace zundra
