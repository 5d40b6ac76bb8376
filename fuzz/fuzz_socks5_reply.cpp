// Any SOCKS5 reply, fed as a reader gets it: the parser asks for more until it decides.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "upstream/socks5_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t have = 0;
  for (;;) {
    auto p = zundra::parseSocksReply({data, have});
    if (p.kind != zundra::SocksAddressParse::Kind::NeedMore) break;
    if (p.need <= have || p.need > 4 + 1 + 255 + 2) std::abort();  // always progress, always bounded
    if (p.need > size) break;
    have = p.need;
  }
  return 0;
}
