/*
 * Reaches a target through the configured node, taking the Shadowsocks path when the config says
 * so and the SOCKS5 path for anything else. A TCP caller dials first and then hands the connection
 * to requestTCP with the same config, because the config, not the connection, decides how the
 * request is written. The UDP pair needs no connection: each call turns one datagram into the
 * node's form or back.
 */
#include "upstream/upstream_dialer.h"

#include <asio/this_coro.hpp>

#include <algorithm>

#include "ssproxy/method.h"

namespace zundra {

asio::awaitable<Result<std::unique_ptr<UpstreamConn>>> dialUpstream(const ProxyConfig& config) {
  return config.protocol == NodeProtocol::Shadowsocks ? dialShadowsocks(config) : dialSocks(config);
}

asio::awaitable<Result<std::unique_ptr<UpstreamConn>>> dialShadowsocks(const ProxyConfig& config) {
  auto method = ssproxy::LookupMethod(config.method);
  if (!method) co_return method.error();
  auto conn = std::make_unique<UpstreamConn>(asio::ip::tcp::socket(co_await asio::this_coro::executor), *method,
                                             config.password);
  conn->setDeadline(kNodeConnectLimit);
  if (auto s = co_await conn->connect(config.host, static_cast<int>(config.port)); !s) {
    conn->close();
    co_return s.error().wrap("连接 Shadowsocks 节点失败");
  }
  // Replaces the connect limit, so a slow connect takes nothing from the time for the request. It
  // still runs when the connection is returned.
  conn->setDeadline(kNodeHandshakeLimit);
  (void)enableKeepAlive(conn->socket());
  co_return std::move(conn);
}

asio::awaitable<Status> requestTCP(UpstreamConn& conn, std::span<const uint8_t> target, const ProxyConfig& config) {
  if (config.protocol == NodeProtocol::Shadowsocks) co_return co_await conn.writeAll(target);
  // The address the node answers with is dropped; only success or failure matters for CONNECT.
  auto bound = co_await socksRequest(conn, kSocksConnect, target);
  co_return bound.status();
}

Result<std::vector<uint8_t>> encodeUpstreamUDP(std::span<const uint8_t> target, std::span<const uint8_t> payload,
                                               const ProxyConfig& config) {
  if (config.protocol == NodeProtocol::Shadowsocks) {
    return ssproxy::EncodeUDP(config.method, config.password, target, payload);
  }
  // The vector starts zeroed, so the header needs no write. An IPv4 target of 7 bytes with 10
  // payload bytes gives 3 + 7 + 10 = 20.
  std::vector<uint8_t> out(3 + target.size() + payload.size());  // 0x00 0x00, fragment 0x00
  std::copy(payload.begin(), payload.end(), std::copy(target.begin(), target.end(), out.begin() + 3));
  return out;
}

Result<ssproxy::SplitAddressResult> decodeUpstreamUDP(std::span<uint8_t> datagram, const ProxyConfig& config) {
  if (config.protocol == NodeProtocol::Shadowsocks) return ssproxy::DecodeUDP(config.method, config.password, datagram);
  return decodeUDPDatagram(datagram);
}

}  // namespace zundra
