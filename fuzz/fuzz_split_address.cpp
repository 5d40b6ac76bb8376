// Any bytes in front of a payload as a target address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ssproxy/udp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = zundra::ssproxy::SplitAddress({data, size});
  if (r.ok() && (r->rest.data() + r->rest.size() != data + size || r->port < 0 || r->port > 65535)) std::abort();
  return 0;
}
