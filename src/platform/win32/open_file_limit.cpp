#include "platform/open_file_limit.h"

namespace zundra::platform {

// Windows sets no per-process limit on sockets and handles that a program could raise.
Result<uint64_t> RaiseOpenFileLimit() { return uint64_t{0}; }

}  // namespace zundra::platform
