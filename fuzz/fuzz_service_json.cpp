// The JSON decoders of the service protocol, and a re-encode of whatever decoded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "contracts/service_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zundra::ServiceRequest q;
  if (zundra::decodeJson(text, q).ok()) (void)zundra::encodeJson(q);
  zundra::ServiceResponse p;
  if (zundra::decodeJson(text, p).ok()) (void)zundra::encodeJson(p);
  return 0;
}
