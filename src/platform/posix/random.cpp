/*
 * Fills a caller's buffer with random bytes from the kernel, retrying interrupted calls.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace zundra::platform {

bool FillSecureRandom(void* buffer, size_t size) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Large requests can come back short, so the loop asks for the remainder.
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace zundra::platform
