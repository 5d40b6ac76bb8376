#pragma once
// The two assignment requests the service sends the proxy host for one process, each within
// the exchange time-out. An exchange fails when it returns an error or when the answer says no
// (its message is then the error's text).

#include <cstdint>
#include <stop_token>

#include "base/error.h"
#include "contracts/service_protocol.h"

namespace zundra {

class ProxyHostSupervisor;

// AddAssignment with the node's address, credentials (plain), protocol, method and UDP flag.
Status sendAddAssignment(ProxyHostSupervisor& proxyHost, std::stop_token stop, int64_t processId,
                         const NodeRecord& node);
// RemoveAssignment with the process id only.
Status sendRemoveAssignment(ProxyHostSupervisor& proxyHost, std::stop_token stop, int64_t processId);

}  // namespace zundra
