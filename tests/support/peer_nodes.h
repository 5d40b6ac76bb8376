#pragma once
// The started peers as the nodes of assignments, and recognisable payloads for them to carry.

#include <cstdint>
#include <vector>

#include "support/proxy_peers.h"
#include "upstream/proxy_config.h"

namespace zundra::testing {

// A peer with a method is a Shadowsocks node; one without is a SOCKS5 node.
inline ProxyConfig nodeOf(const PeerOutcome& peer) {
  ProxyConfig c;
  c.protocol = peer.endpoint.method.empty() ? NodeProtocol::Socks5 : NodeProtocol::Shadowsocks;
  c.host = peer.endpoint.host;
  c.port = peer.endpoint.port;
  c.username = peer.endpoint.username;
  c.password = peer.endpoint.password;
  c.method = peer.endpoint.method;
  return c;
}

// n bytes that differ with the seed and along the payload.
inline std::vector<uint8_t> patternBytes(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
  return b;
}

}  // namespace zundra::testing
