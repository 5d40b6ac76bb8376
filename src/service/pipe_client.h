#pragma once
// The client end of the service pipe, as the desktop client speaks it: open the pipe, then any
// number of framed request/answer round trips on one connection. Used by the command-line tool,
// the benchmark and the tests.

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "contracts/framing.h"
#include "contracts/service_protocol.h"
#include "platform/pipe.h"

namespace zundra {

class ServicePipeClient {
 public:
  // Opens the pipe; while nothing serves the name yet (the service is starting) or its queue is
  // full, tries again until `wait` has passed.
  static Result<ServicePipeClient> Open(std::chrono::milliseconds wait = std::chrono::milliseconds(0),
                                        std::string_view name = ServicePipeName) {
    auto giveUp = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto pipe = platform::ConnectPipe(name, wait);
      if (pipe) return ServicePipeClient(std::move(pipe).value());
      if (!pipe.error().is(ErrorKind::NotFound) || std::chrono::steady_clock::now() >= giveUp) return pipe.error();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Sends one request and reads its answer. Version 0 is sent as the current version.
  Result<ServiceResponse> RoundTrip(ServiceRequest request) {
    if (request.version == 0) request.version = ProtocolVersion;
    if (Status s = WriteMessage(*pipe_, request); !s) return s.error();
    ServiceResponse answer;
    if (Status s = ReadMessage(*pipe_, answer); !s) return s.error();
    return answer;
  }

  platform::PipeConn& pipe() { return *pipe_; }

 private:
  explicit ServicePipeClient(std::unique_ptr<platform::PipeConn> pipe) : pipe_(std::move(pipe)) {}
  std::unique_ptr<platform::PipeConn> pipe_;
};

}  // namespace zundra
