#pragma once
// Answers of the service's commands: version 1 and the request's id, then success with a
// message, or failure with an error code and the system's message.

#include <string>
#include <utility>

#include "contracts/service_protocol.h"

namespace zundra {

inline ServiceResponse successAnswer(const ServiceRequest& request, std::string message) {
  ServiceResponse answer;
  answer.version = ProtocolVersion;
  answer.requestId = request.requestId;
  answer.success = true;
  answer.message = std::move(message);
  return answer;
}

inline ServiceResponse failureAnswer(const ServiceRequest& request, std::string code, std::string message) {
  ServiceResponse answer = successAnswer(request, std::move(message));
  answer.success = false;
  answer.errorCode = std::move(code);
  return answer;
}

}  // namespace zundra
