// One control line as the proxy host (request) and the service (response) decode it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "contracts/host_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  zundra::ProxyHostRequest q;
  (void)zundra::decodeJson(line, q);
  (void)zundra::encodeJson(q);
  zundra::ProxyHostResponse p;
  if (zundra::decodeJson(line, p).ok()) (void)zundra::encodeJson(p);
  return 0;
}
