#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/failure.h"
#include "base/go_format.h"
#include "service/service_runtime.h"

// The service pipe's commands: the repeated-id cache and the table from command to handler.
// Commands whose handlers do not exist yet are answered like any unknown command.

namespace zundra {
namespace {

ServiceResponse failureAnswer(const ServiceRequest& request, std::string code, std::string message) {
  ServiceResponse answer;
  answer.version = ProtocolVersion;
  answer.requestId = request.requestId;
  answer.success = false;
  answer.errorCode = std::move(code);
  answer.message = std::move(message);
  return answer;
}

}  // namespace

ServiceResponse ServiceRuntime::snapshotAnswer(const ServiceRequest& request) {
  ServiceResponse answer;
  answer.version = ProtocolVersion;
  answer.requestId = request.requestId;
  answer.success = true;
  ServiceSnapshot now = snapshot();
  std::lock_guard lock(lastSnapshotMu);
  if (!lastSnapshot || !(*lastSnapshot == now)) lastSnapshot = std::make_shared<const ServiceSnapshot>(std::move(now));
  answer.snapshot = lastSnapshot;
  return answer;
}

std::optional<ServiceResponse> ServiceRuntime::getCached(const std::string& requestId) {
  std::lock_guard lock(cacheMu);
  auto it = responseCache.find(requestId);
  if (it == responseCache.end()) return std::nullopt;
  return it->second;
}

void ServiceRuntime::cache(const std::string& requestId, const ServiceResponse& response) {
  std::lock_guard lock(cacheMu);
  // A re-stored id keeps its place in the eviction order.
  auto [it, inserted] = responseCache.insert_or_assign(requestId, response);
  if (inserted) responseOrder.push_back(requestId);
  while (responseOrder.size() > kResponseCacheCapacity) {
    responseCache.erase(responseOrder.front());
    responseOrder.pop_front();
  }
}

ServiceResponse ServiceRuntime::handleRequest(std::stop_token stop, const ServiceRequest& request) {
  // Look-up and store are separate sections: the same new id arriving twice at once runs twice.
  if (auto cached = getCached(request.requestId)) return *std::move(cached);
  ServiceResponse answer;
  try {
    switch (request.command) {
      case ServiceCommand::GetSnapshot: answer = snapshotAnswer(request); break;
      case ServiceCommand::ResolveProcess: answer = resolveProcess(request); break;
      case ServiceCommand::Shutdown: answer = shutdownService(stop, request); break;
      default: answer = failureAnswer(request, "UNKNOWN_COMMAND", "未知命令。"); break;
    }
  } catch (...) {
    std::string failure = currentFailureText();
    logger->Warn(goFormat("命令 %d 执行失败: %v", static_cast<int64_t>(request.command), failure));
    answer = failureAnswer(request, "OPERATION_FAILED", std::move(failure));
  }
  cache(request.requestId, answer);
  return answer;
}

}  // namespace zundra
