// Any bytes as an installed driver file (its version information) and as a socket address
// from the driver.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "proxyhost/nf/records.h"
#include "proxyhost/nf/udp_safety.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = zundra::nf::parseDriverFileVersion(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v.text.empty() && (v.major < 0 || v.major > 65535 || v.minor < 0 || v.minor > 65535)) std::abort();
  std::array<uint8_t, zundra::nf::kSockaddrSize> address{};
  std::memcpy(address.data(), data, size < address.size() ? size : address.size());
  if (auto t = zundra::nf::readSockaddr(address.data())) {
    auto back = zundra::nf::makeSockaddr(t->bytes(), t->port);
    if (!back) std::abort();
  }
  return 0;
}
