#pragma once
// The client end of the service pipe: open the pipe (trying again for a bounded time while the
// service starts or is busy), then any number of framed request/answer round trips on one
// connection, one call per service command.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "contracts/service_protocol.h"
#include "platform/pipe.h"

namespace zundra {

class ServicePipeClient {
 public:
  // Pause between two attempts to open the pipe.
  static constexpr std::chrono::milliseconds kRetryPause{20};

  // Opens the pipe `name`. While nothing serves it yet (the service is starting) or all its
  // instances are busy, tries again until `wait` has passed; a zero `wait` tries once. Fails
  // with the last attempt's error (ErrorKind::NotFound when nothing serves the name).
  static Result<ServicePipeClient> connect(std::chrono::milliseconds wait = std::chrono::milliseconds(0),
                                           std::string_view name = ServicePipeName);

  // Every later round trip must be written and answered within `limit`, or fails with
  // "i/o timeout" (ErrorKind::Timeout). Zero, the default, waits without limit.
  void setTimeout(std::chrono::milliseconds limit) { timeout_ = limit; }

  // Sends one request as it is and reads its answer; version 0 is sent as ProtocolVersion.
  Result<ServiceResponse> roundTrip(ServiceRequest request);
  // Sends `json` byte for byte as one framed message and returns the answer's text undecoded.
  Result<std::string> roundTripText(std::string_view json);

  // One call per command, each under a fresh request id. An answer that reports a failure is
  // still an answer: its success flag, error code and message tell what happened.
  Result<ServiceResponse> GetSnapshot();
  Result<ServiceResponse> SaveNodes(std::vector<NodeRecord> nodes);
  Result<ServiceResponse> SaveSettings(ProfileSettings settings);
  Result<ServiceResponse> Activate();
  Result<ServiceResponse> Deactivate();
  // An empty list tests every node.
  Result<ServiceResponse> TestNodes(std::vector<std::string> nodeIds);
  Result<ServiceResponse> ResolveProcess(int64_t processId);
  Result<ServiceResponse> RepairNetwork(std::optional<bool> toggleIpv6 = std::nullopt);
  Result<ServiceResponse> Shutdown();

  // The connection itself, for callers that speak the framing by hand.
  platform::PipeConn& pipe() { return *pipe_; }

 private:
  explicit ServicePipeClient(std::unique_ptr<platform::PipeConn> pipe) : pipe_(std::move(pipe)) {}
  void armDeadlines();
  Result<ServiceResponse> send(ServiceCommand command, ServiceRequest request = {});

  std::unique_ptr<platform::PipeConn> pipe_;
  std::chrono::milliseconds timeout_{0};
};

}  // namespace zundra
