/*
 * Answers a lookup by process id from a fresh snapshot, echoing the request id on success and
 * failure alike.
 */
#include "service/process_lookup.h"

#include "core/process_policy.h"

namespace zundra {

ServiceResponse resolveProcess(const ServiceRequest& request, const ProcessCapture& capture) {
  ServiceResponse answer;
  answer.version = ProtocolVersion;
  answer.requestId = request.requestId;
  if (!request.processId) {
    answer.errorCode = "INVALID_PID";
    answer.message = "缺少进程 ID。";
    return answer;
  }
  // Reached only with an id present, so a malformed request does not cost a snapshot of the
  // running processes.
  auto processes = capture();
  if (processes.ok()) {
    if (auto it = processes->find(*request.processId); it != processes->end()) {
      answer.success = true;
      answer.value = NormalizeProcessName(it->second.processName);
      return answer;
    }
  }
  answer.errorCode = "PROCESS_NOT_FOUND";
  answer.message = "找不到指定进程。";
  return answer;
}

}  // namespace zundra
