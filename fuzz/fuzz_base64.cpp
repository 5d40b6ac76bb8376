// Stored protected passwords are Base64 read back from the database file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = zundra::base64Decode(text);
  if (decoded.ok()) {
    // Whatever decodes must come back the same way once re-encoded and decoded again.
    auto again = zundra::base64Decode(zundra::base64Encode(*decoded));
    if (!again.ok() || *again != *decoded) std::abort();
  }
  return 0;
}
