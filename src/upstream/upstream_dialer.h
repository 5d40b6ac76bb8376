#pragma once
// Reaching a target through a process's node: the dial by protocol, the TCP request, and the
// node's datagram form for UDP.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "upstream/proxy_config.h"
#include "upstream/socks5_client.h"
#include "upstream/upstream_conn.h"
#include "ssproxy/udp.h"

namespace zundra {

// dialShadowsocks for a Shadowsocks node, dialSocks otherwise. The connection keeps a 5 s
// deadline until the caller clears it after the request.
asio::awaitable<Result<std::unique_ptr<UpstreamConn>>> dialUpstream(const ProxyConfig& config);

// Connects to the node and wraps the connection in the method's stream; nothing is sent yet.
asio::awaitable<Result<std::unique_ptr<UpstreamConn>>> dialShadowsocks(const ProxyConfig& config);

// Asks the node for a TCP connection to the target: the target address as the first data of a
// Shadowsocks stream, a CONNECT request on SOCKS5.
asio::awaitable<Status> requestTCP(UpstreamConn& conn, std::span<const uint8_t> target, const ProxyConfig& config);

// The target address form of an IP and port (type 1 or 4).
inline Result<std::vector<uint8_t>> encodeTarget(std::span<const uint8_t> ip, int port) {
  return ssproxy::EncodeAddress(ip, port);
}

// One datagram for the node: a Shadowsocks datagram, or the SOCKS5 UDP header and payload.
Result<std::vector<uint8_t>> encodeUpstreamUDP(std::span<const uint8_t> target, std::span<const uint8_t> payload,
                                               const ProxyConfig& config);

// The source and payload of a datagram from the node; a Shadowsocks datagram is decrypted in
// place. The results share the datagram's bytes.
Result<ssproxy::SplitAddressResult> decodeUpstreamUDP(std::span<uint8_t> datagram, const ProxyConfig& config);

}  // namespace zundra
