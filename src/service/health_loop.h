#pragma once
// HealthLoop: once a beat, asks the proxy host whether it and its driver are well, keeps the
// health record the client sees current, and starts recovery while the proxy host is down or
// has stopped answering.

#include <memory>
#include <stop_token>

#include "service/change_handling.h"
#include "service/configuration.h"
#include "service/file_logger.h"
#include "service/proxy_host_link.h"
#include "service/proxy_host_timings.h"

namespace zundra {

class HealthLoop {
 public:
  HealthLoop(std::shared_ptr<FileLogger> logger, const Configuration& configuration, ProxyHostLink& proxyHost,
             RecoveryStarter startRecovery, ProxyHostTimings timings);

  // Runs until `stop` fires.
  void healthLoop(std::stop_token stop);
  void pass(std::stop_token stop);

 private:
  std::shared_ptr<FileLogger> logger_;
  const Configuration& configuration_;
  ProxyHostLink& proxyHost_;
  const RecoveryStarter startRecovery_;
  const ProxyHostTimings timings_;
};

}  // namespace zundra
