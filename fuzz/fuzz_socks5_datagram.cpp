// Any datagram from a SOCKS5 node's UDP relay.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "upstream/socks5_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = zundra::decodeUDPDatagram({data, size});
  if (r.ok() && r->ip.size() != 4 && r->ip.size() != 16) std::abort();
  return 0;
}
