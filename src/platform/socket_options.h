#pragma once
// Socket settings the portable socket library does not offer.

#include <chrono>
#include <cstdint>

#include "base/error.h"

namespace zundra::platform {

// The native handle of a TCP socket (a descriptor, or a SOCKET on Windows).
using NativeSocket = std::uint64_t;

// Switches TCP keep-alive on with probes after `period` of silence and every `period` after.
Status SetTcpKeepAlive(NativeSocket socket, std::chrono::seconds period);

// Whether a connection accepted on a listener starts with the listener's keep-alive settings and
// TCP_NODELAY, so that they need setting once on the listener instead of on every connection.
bool AcceptedSocketsInheritTcpOptions();

}  // namespace zundra::platform
