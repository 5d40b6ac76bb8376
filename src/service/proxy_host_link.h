#pragma once
// ProxyHostLink: the runtime's side of the proxy host. It holds the supervisor, brings the
// proxy host up with the policy the settings call for, and keeps the health record the client
// sees for it.

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "contracts/service_protocol.h"
#include "service/file_logger.h"

namespace zundra {

class Configuration;
class ProxyHostSupervisor;

class ProxyHostLink {
 public:
  ProxyHostLink(std::shared_ptr<FileLogger> logger, std::shared_ptr<ProxyHostSupervisor> supervisor,
                const Configuration& configuration, UtcClock clock);

  ProxyHostSupervisor& supervisor() { return *proxyHost; }

  // Starts the proxy host and sends it the first policy; the health tells how it went. Neither
  // failure is returned: the service keeps listening and recovery takes over. True when the
  // proxy host is up with its policy.
  bool bringUp(std::stop_token stop);
  // Sends the target-process policy the settings call for.
  Status syncPolicy(std::stop_token stop);
  // Shutdown handshake, grace period, then the process tree is killed.
  void stop();

  HealthSnapshot getHealth() const;
  // The service itself is always healthy; the time is now. The note, when set and not empty,
  // follows the message.
  void setHealth(bool proxyHostHealthy, bool driverReady, std::string message);
  // Something the user must hear whatever the proxy host does (set once, before any task runs).
  void setHealthNote(std::function<std::string()> note) { healthNote = std::move(note); }

 private:
  std::shared_ptr<FileLogger> logger;
  std::shared_ptr<ProxyHostSupervisor> proxyHost;  // its own locks
  const Configuration& configuration;
  const UtcClock clock;
  std::function<std::string()> healthNote;
  // A leaf lock: held only to copy the record in or out.
  mutable std::mutex healthMu;
  HealthSnapshot health;
};

}  // namespace zundra
