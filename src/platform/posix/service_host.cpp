#include "platform/service_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/failure.h"
#include "platform/posix/system_error.h"
#include "platform/queued_service_channel.h"

namespace zundra::platform {

namespace {

// Signal handlers may only do async-signal-safe work, so each delivery becomes one byte on a
// pipe that a watcher thread reads. The pipe lives for the whole process: a handler that is
// still running while a relay stops must never write to a closed (or reused) descriptor.
int gSignalPipe[2] = {-1, -1};
std::once_flag gSignalPipeOnce;
constexpr unsigned char kWakeByte = 0;  // no signal has number 0

extern "C" void relaySignal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

Status openSignalPipe() {
  int err = 0;
  std::call_once(gSignalPipeOnce, [&] {
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) err = errno;
  });
  if (gSignalPipe[0] < 0) return SystemError("pipe2", err != 0 ? err : EBADF);
  return okStatus();
}

void drainSignalPipe() {
  unsigned char buffer[64];
  while (::read(gSignalPipe[0], buffer, sizeof(buffer)) > 0) {
  }
}

void writeWakeByte() {
  for (;;) {
    if (::write(gSignalPipe[1], &kWakeByte, 1) == 1) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // The watcher is busy reading a full pipe; it will make room.
      std::this_thread::yield();
      continue;
    }
    return;
  }
}

const char* stateName(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped: return "STOPPED";
    case ServiceState::StartPending: return "START_PENDING";
    case ServiceState::StopPending: return "STOP_PENDING";
    case ServiceState::Running: return "RUNNING";
    case ServiceState::ContinuePending: return "CONTINUE_PENDING";
    case ServiceState::PausePending: return "PAUSE_PENDING";
    case ServiceState::Paused: return "PAUSED";
  }
  return "UNKNOWN";
}

// The readiness protocol of the service manager: one datagram of "KEY=VALUE" lines sent to
// $NOTIFY_SOCKET (a path, or an abstract name written with a leading '@'). Failures are
// ignored, as the manager may simply not be listening.
void notifyServiceManager(const std::string& message) {
  const char* target = std::getenv("NOTIFY_SOCKET");
  if (target == nullptr || *target == '\0') return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(target);
  if (length >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, target, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  [[maybe_unused]] ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                        reinterpret_cast<const sockaddr*>(&address), addressLength);
  ::close(fd);
}

std::string notificationFor(const ServiceStatus& status) {
  std::string message;
  if (status.state == ServiceState::Running) message += "READY=1\n";
  if (status.state == ServiceState::StopPending) message += "STOPPING=1\n";
  message += "STATUS=";
  message += stateName(status.state);
  const bool pending = status.state == ServiceState::StartPending || status.state == ServiceState::StopPending ||
                       status.state == ServiceState::ContinuePending || status.state == ServiceState::PausePending;
  if (pending && status.waitHintMs > 0) {
    message += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<uint64_t>(status.waitHintMs) * 1000);
  }
  return message;
}

}  // namespace

// Routes a set of signals to a callback on a watcher thread while it is listening.
struct ConsoleInterrupt::Relay {
  std::vector<int> signals;
  std::vector<struct sigaction> previous;
  std::thread watcher;
  bool listening = false;

  Status start(std::vector<int> wanted, std::function<void(int)> onSignal) {
    if (listening) return Error("signal relay already listening");
    if (Status opened = openSignalPipe(); !opened) return opened;
    drainSignalPipe();
    struct sigaction action {};
    action.sa_handler = relaySignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : wanted) {
      struct sigaction old {};
      if (::sigaction(sig, &action, &old) != 0) {
        const int err = errno;
        restore();
        return SystemError("sigaction", err);
      }
      signals.push_back(sig);
      previous.push_back(old);
    }
    try {
      watcher = std::thread([onSignal = std::move(onSignal)] { watch(onSignal); });
    } catch (...) {
      restore();
      return Error(currentFailureText());
    }
    listening = true;
    return okStatus();
  }

  void stop() {
    if (!listening) return;
    listening = false;
    restore();
    writeWakeByte();
    watcher.join();
  }

  void restore() {
    for (size_t i = signals.size(); i-- > 0;) ::sigaction(signals[i], &previous[i], nullptr);
    signals.clear();
    previous.clear();
  }

  static void watch(const std::function<void(int)>& onSignal) {
    for (;;) {
      pollfd p{gSignalPipe[0], POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      unsigned char buffer[64];
      const ssize_t n = ::read(gSignalPipe[0], buffer, sizeof(buffer));
      if (n <= 0) continue;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == kWakeByte) return;
        try {
          onSignal(buffer[i]);
        } catch (...) {
          // The watcher must outlive a failing handler; its owner has no log of its own here.
          std::fprintf(stderr, "signal %d handler failed: %s\n", buffer[i], currentFailureText().c_str());
        }
      }
    }
  }
};

bool RunningAsService() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0';
}

ConsoleInterrupt::ConsoleInterrupt() : relay_(std::make_unique<Relay>()) {}
ConsoleInterrupt::~ConsoleInterrupt() { Stop(); }

Status ConsoleInterrupt::Listen(std::function<void()> onInterrupt) {
  return relay_->start({SIGINT, SIGTERM}, [onInterrupt = std::move(onInterrupt)](int) { onInterrupt(); });
}

void ConsoleInterrupt::Stop() { relay_->stop(); }

Result<int> RunServiceDispatcher(std::string_view name, ServiceMain main) {
  QueuedServiceChannel channel([](const ServiceStatus& status) { notifyServiceManager(notificationFor(status)); });
  ConsoleInterrupt::Relay relay;
  Status listening = relay.start({SIGTERM, SIGINT, SIGHUP}, [&channel](int sig) {
    channel.push(sig == SIGHUP ? ServiceControl::ParamChange : ServiceControl::Stop);
  });
  if (!listening) return listening.error();

  ServiceExit exit;
  std::optional<Error> failure;
  try {
    std::thread worker([&] {
      try {
        exit = main({std::string(name)}, channel);
      } catch (...) {
        failure = Error(currentFailureText());
      }
    });
    worker.join();
  } catch (...) {
    failure = Error(currentFailureText());
  }
  relay.stop();
  if (failure) return *failure;
  return static_cast<int>(exit.exitCode);
}

}  // namespace zundra::platform
