#pragma once
#include <cstddef>

namespace zundra::platform {
// Fills the buffer from the system's cryptographically secure source; false on failure.
bool FillSecureRandom(void* buffer, size_t size);
}  // namespace zundra::platform
