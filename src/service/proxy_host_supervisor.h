#pragma once
// ProxyHostSupervisor: the service's one handle on the proxy host. It starts the proxy host as a
// hidden child, creates the private control pipe the two talk over (one JSON line each way per
// exchange), carries one exchange at a time, logs the child's output, notices its exit, and
// stops it: politely first, then by killing its process tree.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "contracts/host_protocol.h"
#include "service/file_logger.h"

namespace zundra {

class LineReader;
namespace platform {
class ChildProcess;
class PipeConn;
}  // namespace platform

// Time-out callers in the service give every exchange.
inline constexpr std::chrono::milliseconds kProxyHostExchangeTimeout{10000};

class ProxyHostSupervisor {
 public:
  static std::shared_ptr<ProxyHostSupervisor> Create(std::shared_ptr<FileLogger> logger);
  // Kills a child still running and joins the supervisor's tasks.
  ~ProxyHostSupervisor();
  ProxyHostSupervisor(const ProxyHostSupervisor&) = delete;
  ProxyHostSupervisor& operator=(const ProxyHostSupervisor&) = delete;

  // Runs as a task of its own each time the child exits unexpectedly.
  void SetCrashHandler(std::function<void()> handler);
  bool IsHealthy();
  bool IsStarting();
  bool DriverReady();

  // Starts a child unless one is connected; `stop` cancels the waits of this start.
  Status Start(std::stop_token stop);
  // Shutdown handshake, grace period, then the process tree is killed. Always succeeds.
  Status Stop(std::stop_token stop);
  // One request/answer exchange. An answer with success false is not an error here.
  Result<ProxyHostResponse> sendWithTimeout(std::stop_token stop, std::chrono::milliseconds timeout,
                                            ProxyHostRequest request);

 private:
  explicit ProxyHostSupervisor(std::shared_ptr<FileLogger> log);

  // What the I/O task of one exchange reports.
  struct ioResult {
    Result<ProxyHostResponse> outcome;
    bool responseTimedOut = false;  // the read deadline passed: the exchange's own time-out
  };

  Result<ProxyHostResponse> sendCore(std::stop_token stop, std::chrono::milliseconds timeout,
                                     ProxyHostRequest request);
  Status waitForConnection(std::stop_token stop, const std::shared_ptr<platform::PipeConn>& pipe,
                           const std::shared_ptr<OneShotSignal>& exitSignal);
  void invalidate(std::string_view reason);
  Status stopGracefully();
  void stopProcess();
  void watchExit(const std::shared_ptr<platform::ChildProcess>& child, const std::shared_ptr<OneShotSignal>& exitSignal);
  void drainOutput(ByteReader& stream, int64_t pid, bool errorStream);
  std::string stderrSnapshot();

  std::shared_ptr<FileLogger> logger;

  // Lock order: lifecycleGate, then requestGate, then mu. mu guards short sections only and
  // is never held while logging, closing the pipe, killing processes, taking stderrMu or
  // waiting.
  std::mutex requestGate;    // one whole exchange, time-out included
  std::mutex lifecycleGate;  // the whole of Start
  std::mutex mu;             // cmd .. exitCh, and crashed
  std::shared_ptr<platform::ChildProcess> cmd;
  std::shared_ptr<platform::PipeConn> pipe;
  std::shared_ptr<LineReader> reader;  // answer lines from `pipe`
  bool running = false;                // connected and usable
  bool starting = false;
  bool stopping = false;  // an exit of the child is expected
  bool driverReady = false;
  std::shared_ptr<OneShotSignal> exitCh;  // raised once the current child has exited
  std::mutex stderrMu;
  std::deque<std::string> stderrTail;  // the child's last error-output lines
  std::function<void()> crashed;
  // Output drainers, exit watchers, connection waiters, exchange I/O and crash handlers. Last,
  // so the tasks are joined before the fields they use go away.
  TaskGroup tasks;
};

}  // namespace zundra
