#include "platform/open_file_limit.h"

namespace zundra::platform {

// Windows sets no per-process limit on sockets and handles that a program could raise.
Result<uint64_t> RaiseOpenFileLimit() { return uint64_t{0}; }

// Sockets run out with the system's memory, not at a count a reserve could make room under: a
// listener that cannot accept backs off and tries again.
SpareDescriptor::SpareDescriptor() = default;
SpareDescriptor::~SpareDescriptor() = default;
SpareDescriptor::Outcome SpareDescriptor::closeWaitingConnection(NativeSocket) { return Outcome::Unavailable; }

}  // namespace zundra::platform
