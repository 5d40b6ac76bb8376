#pragma once
// Whether a node carries UDP: one DNS query for a random name to 1.1.1.1:53 through the node
// (SOCKS5 UDP ASSOCIATE, or a Shadowsocks datagram), at most two attempts within 4.5 s.

#include <cstdint>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "contracts/service_protocol.h"

namespace zundra {

UdpCapability probeUDPCapability(std::stop_token stop, const NodeRecord& node);

// ---- the query and the check of its answer, without I/O ----

// The 32-byte query for "%08x.probe" (type A, class IN, recursion desired).
struct DNSProbe {
  std::vector<uint8_t> bytes;
  uint16_t id = 0;
};
DNSProbe buildDNSProbe();
std::vector<uint8_t> encodeDNSName(std::string_view name);
// Any answer to the query: more than 11 bytes, the same id, the response bit set.
bool isDNSAnswer(std::span<const uint8_t> reply, uint16_t id);

}  // namespace zundra
