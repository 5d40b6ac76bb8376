/*
 * Answers a request by its id first and by its command second. A cached id returns the stored
 * answer even if the command differs, and failures are stored too, so a caller that wants another
 * attempt must send a new id. Unknown commands and exceptions from handlers become ordinary
 * failure answers and take the same path into the cache.
 */
#include "service/request_dispatch.h"

#include <utility>

#include "base/failure.h"
#include "base/go_format.h"
#include "service/service_answers.h"

namespace zundra {

RequestDispatcher::RequestDispatcher(std::shared_ptr<FileLogger> logger_) : logger(std::move(logger_)) {}

// A second registration replaces the first. The map has no lock, so it must not change while
// requests are served.
void RequestDispatcher::setHandler(ServiceCommand command, CommandHandler handler) {
  handlers_.insert_or_assign(command, std::move(handler));
}

std::optional<ServiceResponse> RequestDispatcher::getCached(const std::string& requestId) const {
  return responseCache.get(requestId);
}

void RequestDispatcher::cache(const std::string& requestId, const ServiceResponse& response) {
  responseCache.put(requestId, response);
}

ServiceResponse RequestDispatcher::handleRequest(std::stop_token stop, const ServiceRequest& request) {
  // Look-up and store are separate sections: the same new id arriving twice at once runs twice.
  if (auto cached = getCached(request.requestId)) return *std::move(cached);
  ServiceResponse answer;
  try {
    auto handler = handlers_.find(request.command);
    if (handler == handlers_.end()) {
      answer = failureAnswer(request, "UNKNOWN_COMMAND", "未知命令。");
    } else {
      answer = handler->second(stop, request);
    }
  } catch (...) {
    std::string failure = currentFailureText();
    // Logged before the answer is built, because that step moves the text away.
    logger->Warn(goFormat("命令 %d 执行失败: %v", static_cast<int64_t>(request.command), failure));
    answer = failureAnswer(request, "OPERATION_FAILED", std::move(failure));
  }
  cache(request.requestId, answer);
  return answer;
}

}  // namespace zundra
