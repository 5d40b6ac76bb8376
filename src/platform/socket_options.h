#pragma once
// Socket settings the portable socket library does not offer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <system_error>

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

// Sockets made non-blocking by the call that makes them (socket, accept), and connects started
// and finished by hand: a relayed connection is then spared the mode switches and the extra
// poll the portable library makes for each. Where this is false the functions below fail with
// operation_not_supported and the portable library's own calls serve.
bool MakesNonBlockingSockets();

// A new TCP socket, non-blocking and closed on exec.
std::error_code OpenNonBlockingTcpSocket(bool ipv6, NativeSocket& socket);

// Takes the next connection waiting on `listener`, non-blocking and closed on exec, with the
// port it came from; the system's error otherwise (resource_unavailable_try_again: none waits).
std::error_code AcceptNonBlocking(NativeSocket listener, NativeSocket& socket, std::uint16_t& peerPort);

// Starts a connect of a non-blocking socket to the address (the system's own form, `length`
// bytes): no error once connected, operation_in_progress while it goes on.
std::error_code StartConnect(NativeSocket socket, const void* address, std::size_t length);

// How a connect that went on in the background ended, once the socket is writable.
std::error_code ConnectOutcome(NativeSocket socket);

void CloseNativeSocket(NativeSocket socket);

}  // namespace zundra::platform
