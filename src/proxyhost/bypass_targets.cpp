/*
 * Decides from the raw address bytes, in network order, whether a destination is reached directly.
 * The DNS port settles it first; then the length picks the IPv4 or IPv6 ranges, with IPv4-mapped
 * addresses judged as IPv4.
 */
#include "proxyhost/bypass_targets.h"

#include <algorithm>

namespace zundra {
namespace {

bool bypassV4(const uint8_t* a) {
  if (a[0] == 127 || a[0] == 10) return true;                    // loopback, private
  // The mask keeps the top four bits: 31 & 0xF0 is 16 and matches, 32 gives 32 and does not.
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;           // private 172.16/12
  if (a[0] == 192 && a[1] == 168) return true;                   // private
  if (a[0] == 169 && a[1] == 254) return true;                   // link-local unicast
  if ((a[0] & 0xF0) == 224) return true;                         // multicast, link-local multicast
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return true;  // unspecified
  return a[0] == 100 && a[1] >= 64 && a[1] <= 127;               // carrier-grade NAT 100.64/10
}

bool bypassV6(std::span<const uint8_t> a) {
  bool zeroHead = std::all_of(a.begin(), a.begin() + 15, [](uint8_t b) { return b == 0; });
  if (zeroHead && (a[15] == 0 || a[15] == 1)) return true;  // unspecified, loopback
  if ((a[0] & 0xFE) == 0xFC) return true;                   // private fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;   // link-local unicast fe80::/10
  return a[0] == 0xFF;                                      // multicast, ff02::/16 included
}

}  // namespace

bool shouldBypassTarget(std::span<const uint8_t> ip, int port) {
  if (port == 53) return true;
  if (ip.size() == 4) return bypassV4(ip.data());
  // An empty or odd-sized address is not bypassed, and the fixed indexes below need all 16 bytes.
  if (ip.size() != 16) return false;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(ip.begin(), ip.begin() + 12, std::begin(kMappedPrefix))) return bypassV4(ip.data() + 12);
  return bypassV6(ip);
}

}  // namespace zundra
