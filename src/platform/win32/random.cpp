/*
 * Fills a buffer from the system's preferred generator in chunks of at most 1 GiB, which fit a
 * ULONG; after false, the buffer may be partly filled.
 */
#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdint>

namespace zundra::platform {

bool FillSecureRandom(void* buffer, size_t size) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += chunk;
    size -= chunk;
  }
  return true;
}

}  // namespace zundra::platform
