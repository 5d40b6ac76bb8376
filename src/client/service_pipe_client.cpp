/*
 * Opens the service pipe within a time limit and exchanges framed messages over it. Each command
 * call fills in only its own request fields and goes through send, which stamps the request, and
 * roundTrip, which sets the deadlines, writes and then reads one answer. Answers are paired with
 * requests purely by this order, so calls on one client must not overlap.
 */
#include "client/service_pipe_client.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "common/ids.h"
#include "contracts/framing.h"

namespace zundra {

Result<ServicePipeClient> ServicePipeClient::connect(std::chrono::milliseconds wait, std::string_view name) {
  using std::chrono::steady_clock;
  const auto giveUp = steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - steady_clock::now());
    // The time left may already be negative after a sleep, so it is clamped to zero for the
    // attempt.
    auto pipe = platform::ConnectPipe(name, std::max(left, std::chrono::milliseconds(0)));
    if (pipe) return ServicePipeClient(std::move(pipe).value());
    // Errors other than NotFound end the loop at once, and no pause is begun that would pass the
    // limit. With `wait` at 50 ms and attempts that fail immediately, tries fall at about 0, 20
    // and 40 ms; with zero, the first failure is returned.
    if (!pipe.error().is(ErrorKind::NotFound) || steady_clock::now() + kRetryPause > giveUp) return pipe.error();
    std::this_thread::sleep_for(kRetryPause);
  }
}

void ServicePipeClient::armDeadlines() {
  if (timeout_ <= std::chrono::milliseconds(0)) return;
  // One instant serves both directions, so a slow write leaves less time for the answer and the
  // whole round trip stays within timeout_.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  pipe_->SetWriteDeadline(deadline);
  pipe_->SetReadDeadline(deadline);
}

Result<ServiceResponse> ServicePipeClient::roundTrip(ServiceRequest request) {
  if (request.version == 0) request.version = ProtocolVersion;
  armDeadlines();
  if (Status s = WriteMessage(*pipe_, request); !s) return s.error();
  ServiceResponse answer;
  if (Status s = ReadMessage(*pipe_, answer); !s) return s.error();
  return answer;
}

Result<std::string> ServicePipeClient::roundTripText(std::string_view json) {
  armDeadlines();
  if (Status s = WriteFrame(*pipe_, json); !s) return s.error();
  return ReadFrame(*pipe_);
}

Result<ServiceResponse> ServicePipeClient::send(ServiceCommand command, ServiceRequest request) {
  // Overwrites whatever version, id and command the request carried; callers wanting their own
  // values use roundTrip.
  request.version = ProtocolVersion;
  request.requestId = newID();
  request.command = command;
  return roundTrip(std::move(request));
}

Result<ServiceResponse> ServicePipeClient::GetSnapshot() { return send(ServiceCommand::GetSnapshot); }

Result<ServiceResponse> ServicePipeClient::SaveNodes(std::vector<NodeRecord> nodes) {
  ServiceRequest request;
  request.nodes = std::move(nodes);
  return send(ServiceCommand::SaveNodes, std::move(request));
}

Result<ServiceResponse> ServicePipeClient::SaveSettings(ProfileSettings settings) {
  ServiceRequest request;
  request.settings = std::move(settings);
  return send(ServiceCommand::SaveSettings, std::move(request));
}

Result<ServiceResponse> ServicePipeClient::Activate() { return send(ServiceCommand::Activate); }

Result<ServiceResponse> ServicePipeClient::Deactivate() { return send(ServiceCommand::Deactivate); }

Result<ServiceResponse> ServicePipeClient::TestNodes(std::vector<std::string> nodeIds) {
  ServiceRequest request;
  request.nodeIds = std::move(nodeIds);
  return send(ServiceCommand::TestNodes, std::move(request));
}

Result<ServiceResponse> ServicePipeClient::ResolveProcess(int64_t processId) {
  ServiceRequest request;
  request.processId = processId;
  return send(ServiceCommand::ResolveProcess, std::move(request));
}

Result<ServiceResponse> ServicePipeClient::RepairNetwork(std::optional<bool> toggleIpv6) {
  ServiceRequest request;
  // Passed on as given, so an unset choice stays distinct from false.
  request.toggleIpv6 = toggleIpv6;
  return send(ServiceCommand::RepairNetwork, std::move(request));
}

Result<ServiceResponse> ServicePipeClient::Shutdown() { return send(ServiceCommand::Shutdown); }

}  // namespace zundra
