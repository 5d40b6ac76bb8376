#pragma once
// ServicePipeServer: serves the desktop client on the service pipe. One instance waits for a
// client at a time; each admitted client gets a task of its own that reads framed requests,
// hands each to the handler (the runtime's handleRequest) and writes the answer back, strictly
// in order.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/log_rate_limit.h"
#include "base/task_group.h"
#include "contracts/service_protocol.h"
#include "service/file_logger.h"

namespace zundra::platform {
class PipeConn;
}

namespace zundra {

class ServicePipeServer {
 public:
  using Handler = std::function<ServiceResponse(std::stop_token, const ServiceRequest&)>;

  // A client that sends nothing for this long loses its connection.
  static constexpr std::chrono::milliseconds kDefaultReadTimeout{30000};
  // Pause before trying again after the pipe could not be created or waited on.
  static constexpr std::chrono::milliseconds kRetryPause{500};
  // Any local program can make a client fail at will: each such warning is written at most
  // once per this period, the next one written telling how many were held back.
  static constexpr std::chrono::milliseconds kClientWarningPeriod{60000};

  ServicePipeServer(std::shared_ptr<FileLogger> logger, Handler handler,
                    std::chrono::milliseconds readTimeout = kDefaultReadTimeout,
                    std::string pipeName = std::string(ServicePipeName),
                    std::chrono::milliseconds clientWarningPeriod = kClientWarningPeriod);

  // Serves until `stop` fires, then waits for every client task and returns.
  void Run(std::stop_token stop);

  // Sleeps for `d`; false at once when `stop` fires first.
  static bool sleepCtx(std::stop_token stop, std::chrono::milliseconds d);

 private:
  Status waitForConnection(std::stop_token stop, platform::PipeConn& pipe);
  void handleClient(std::stop_token stop, std::shared_ptr<platform::PipeConn> pipe);
  void reportClientFailure(const std::string& failure);
  void warnAboutClient(LogRateLimit& limit, std::string_view message, const Error& error);

  std::shared_ptr<FileLogger> logger;
  Handler handler;
  std::chrono::milliseconds readTimeout;
  std::string pipeName;
  LogRateLimit refusedClients, unreadableRequests, unwritableAnswers, busyPipe;
  TaskGroup clients;  // one task per connected client; last, so it is joined first
};

}  // namespace zundra
