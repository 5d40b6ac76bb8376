/*
 * Builds a request for one process, hands it to the supervisor and reduces the outcome to a single
 * Status. Both senders go through one helper, so time-out, stop and refusal are handled alike for
 * adding and removing.
 */
#include "service/host_assignments.h"

#include <utility>

#include "contracts/host_protocol.h"
#include "service/proxy_host_supervisor.h"

namespace zundra {
namespace {

Status exchange(ProxyHostSupervisor& proxyHost, std::stop_token stop, ProxyHostRequest request) {
  auto answer = proxyHost.sendWithTimeout(stop, kProxyHostExchangeTimeout, std::move(request));
  if (!answer) return answer.error();
  if (!answer->success) return Error(answer->message);
  return okStatus();
}

}  // namespace

Status sendAddAssignment(ProxyHostSupervisor& proxyHost, std::stop_token stop, int64_t processId,
                         const NodeRecord& node) {
  ProxyHostRequest request;
  request.command = ProxyHostCommand::AddAssignment;
  request.processId = processId;
  request.host = node.host;
  request.port = node.port;
  request.username = node.username;
  request.password = node.password;
  request.protocol = node.protocol;
  request.method = node.method;
  // The capability is sent as its enumerator's integer value, so renumbering the enum changes the
  // message.
  request.udpCapable = static_cast<int64_t>(node.udpCapable);
  return exchange(proxyHost, stop, std::move(request));
}

Status sendRemoveAssignment(ProxyHostSupervisor& proxyHost, std::stop_token stop, int64_t processId) {
  ProxyHostRequest request;
  request.command = ProxyHostCommand::RemoveAssignment;
  // No node details are filled in: the process id alone names the assignment to drop.
  request.processId = processId;
  return exchange(proxyHost, stop, std::move(request));
}

}  // namespace zundra
