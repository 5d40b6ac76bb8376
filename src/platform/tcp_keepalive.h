#pragma once
// TCP keep-alive with a probe period, which the portable socket library cannot express.
#include <chrono>
#include <cstdint>

#include "common/error.h"

namespace zundra::platform {

// The operating system's handle of a socket (a descriptor here, a SOCKET on Windows).
using NativeSocket = std::intptr_t;

// Switches keep-alive on; the connection is probed after `period` of silence and every
// `period` after that.
Status EnableTcpKeepAlive(NativeSocket socket, std::chrono::seconds period);

}  // namespace zundra::platform
