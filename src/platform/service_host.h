#pragma once
// How the operating system runs the service program and tells it to end: the service control
// manager's dispatcher (systemd here) and the console's interrupt keys. The request and status
// vocabulary is the control manager's; the POSIX layer maps signals and readiness notices
// onto it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zundra::platform {

// True when the platform's service manager started this process (systemd: INVOCATION_ID set).
bool RunningAsService();

enum class ServiceState : uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

enum class ServiceControl : uint32_t {
  Stop = 1,
  Pause = 2,
  Continue = 3,
  Interrogate = 4,
  Shutdown = 5,
  ParamChange = 6,
};

// Bits of ServiceStatus::accepts.
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  uint32_t accepts = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHintMs = 0;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct ServiceChangeRequest {
  ServiceControl control = ServiceControl::Interrogate;
  ServiceStatus currentStatus;  // the status last reported, as the control manager holds it
};

// What a service's main routine talks to: change requests in, status reports out.
class ServiceChannel {
 public:
  virtual ~ServiceChannel() = default;
  // Waits for the next request; nothing when the request source has closed.
  virtual std::optional<ServiceChangeRequest> nextRequest() = 0;
  virtual void report(const ServiceStatus& status) = 0;
};

// How the service's main routine ended.
struct ServiceExit {
  bool serviceSpecific = false;
  uint32_t exitCode = 0;
};

using ServiceMain = std::function<ServiceExit(const std::vector<std::string>& arguments, ServiceChannel& channel)>;

// Runs `main` as the service `name` on a thread of its own and returns once it has returned.
// The result is the code the process should exit with: where the control manager receives
// the service's exit through the dispatcher (Windows) it is 0; under systemd the process exit
// code is that report, so it is the service's exit code. Here Stop arrives as SIGTERM (or
// SIGINT from a terminal), SIGHUP as ParamChange; Running, StopPending and the pending states
// are announced on $NOTIFY_SOCKET when it is set.
Result<int> RunServiceDispatcher(std::string_view name, ServiceMain main);

// The console's interrupt keys (Ctrl+C, Ctrl+Break; SIGINT and SIGTERM here). One listener
// at a time in a process.
class ConsoleInterrupt {
 public:
  ConsoleInterrupt();
  ~ConsoleInterrupt();  // stops listening
  ConsoleInterrupt(const ConsoleInterrupt&) = delete;
  ConsoleInterrupt& operator=(const ConsoleInterrupt&) = delete;

  // From now on `onInterrupt` runs on a watcher thread for each interrupt, instead of the
  // default handling (ending the process).
  Status Listen(std::function<void()> onInterrupt);
  // Restores the default handling and ends the watcher; later calls do nothing.
  void Stop();

  struct Relay;

 private:
  std::unique_ptr<Relay> relay_;
};

}  // namespace zundra::platform
