#pragma once
// Destinations that are never proxied: DNS, and local, private, link-local, multicast,
// unspecified and carrier-grade NAT addresses.

#include <cstdint>
#include <span>

namespace zundra {

// `ip` has 4 or 16 bytes, or none (then only the DNS port counts).
bool shouldBypassTarget(std::span<const uint8_t> ip, int port);

}  // namespace zundra
