/*
 * Builds the 28-byte socket address for an IPv4 or IPv6 target from raw address bytes and a
 * host-order port, leaving unused bytes zero.
 */
#include "proxyhost/nf/records.h"

namespace zundra::nf {

std::optional<std::array<uint8_t, kSockaddrSize>> makeSockaddr(std::span<const uint8_t> ip, uint16_t port) {
  std::array<uint8_t, kSockaddrSize> a{};
  a[2] = static_cast<uint8_t>(port >> 8);
  a[3] = static_cast<uint8_t>(port & 0xFF);
  if (ip.size() == 4 || (ip.size() == 16 && isIPv4Mapped(ip))) {
    storeAt<uint16_t>(a.data(), 0, kFamilyIPv4);
    // Copies from offset 0 of a 4-byte address, and from offset 12 of a mapped one.
    std::memcpy(a.data() + 4, ip.data() + (ip.size() - 4), 4);
    return a;
  }
  if (ip.size() == 16) {
    storeAt<uint16_t>(a.data(), 0, kFamilyIPv6);
    std::memcpy(a.data() + 8, ip.data(), 16);
    return a;
  }
  return std::nullopt;
}

}  // namespace zundra::nf
