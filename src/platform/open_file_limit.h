#pragma once
// The number of descriptors (sockets, files) a process may hold open at once. A relay holds two
// sockets per connection, so the usual soft limit of 1024 is reached long before the system's.

#include <cstdint>

#include "base/error.h"

namespace zundra::platform {

// Raises the soft limit to the hard limit; returns the limit now in force. Where the system
// sets no such limit per process, it returns 0 and changes nothing.
Result<uint64_t> RaiseOpenFileLimit();

}  // namespace zundra::platform
