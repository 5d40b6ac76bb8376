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

// Lets further listeners bind the same address and port, the system handing each a share of the
// incoming connections, so that every event loop accepts on a listener of its own and a
// connection never crosses to another thread. Set before bind. Fails (kind NotSupported) where
// the system has no such sharing; one listener then serves all loops.
Status ShareListenerPort(NativeSocket socket);

}  // namespace zundra::platform
