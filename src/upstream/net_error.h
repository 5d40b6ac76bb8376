#pragma once
// Socket errors of Asio as the system's errors: a clean end is EndOfStream, a passed deadline
// is the time-out, anything else keeps the library's text; a lack of descriptors is of kind
// Exhausted.

#include <system_error>

#include "base/error.h"

namespace zundra {

Error netError(const std::error_code& ec);

// The process or the system has no descriptor (or socket buffer) left for a new socket.
bool isDescriptorShortage(const std::error_code& ec);

}  // namespace zundra
