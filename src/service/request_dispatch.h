#pragma once
// RequestDispatcher: the service pipe's commands. A repeated request id is answered from the
// cache of the last 256 answers; any other request runs the handler registered for its command
// and its answer is cached, whether it succeeded or not.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/answer_cache.h"
#include "contracts/service_protocol.h"
#include "service/file_logger.h"

namespace zundra {

// Answers kept for repeated request ids, oldest first out.
inline constexpr size_t kResponseCacheCapacity = 256;

class RequestDispatcher {
 public:
  // Returns a complete answer for the request (version 1, the request's id).
  using CommandHandler = std::function<ServiceResponse(std::stop_token, const ServiceRequest&)>;

  explicit RequestDispatcher(std::shared_ptr<FileLogger> logger);

  // Registers the handler of one command; all of them before the first request is served.
  void setHandler(ServiceCommand command, CommandHandler handler);

  // Never throws: a failing handler is answered "OPERATION_FAILED"; a command without a
  // handler is answered "UNKNOWN_COMMAND".
  ServiceResponse handleRequest(std::stop_token stop, const ServiceRequest& request);
  std::optional<ServiceResponse> getCached(const std::string& requestId) const;
  void cache(const std::string& requestId, const ServiceResponse& response);

 private:
  std::shared_ptr<FileLogger> logger;
  std::map<ServiceCommand, CommandHandler> handlers_;
  // A re-stored id keeps its place in the eviction order.
  AnswerCache<ServiceResponse> responseCache{kResponseCacheCapacity, ReStoredId::KeepsPlace};
};

}  // namespace zundra
