#pragma once
// A stored node as the dialers see it.

#include "contracts/service_protocol.h"
#include "upstream/proxy_config.h"

namespace zundra {

// "shadowsocks" in any letter case, white space around it ignored; every other node is SOCKS5.
bool isShadowsocksNode(const NodeRecord& node);

inline ProxyConfig nodeProxyConfig(const NodeRecord& node) {
  return {isShadowsocksNode(node) ? NodeProtocol::Shadowsocks : NodeProtocol::Socks5,
          node.host, node.port, node.username, node.password, node.method};
}

}  // namespace zundra
