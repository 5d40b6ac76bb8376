#pragma once
// The node an intercepted process goes out through, as the proxy host holds it.

#include <compare>
#include <string>
#include <string_view>

namespace zundra {

inline constexpr int kProtocolSocks5 = 0;
inline constexpr int kProtocolShadowsocks = 1;

struct proxyConfig {
  int protocol = kProtocolSocks5;
  std::string host;
  int port = 0;
  std::string username;
  std::string password;
  std::string method;  // Shadowsocks cipher method

  // Two configurations are the same node when all six fields are equal; the ordering lets
  // configurations key ordered sets.
  friend bool operator==(const proxyConfig&, const proxyConfig&) = default;
  friend auto operator<=>(const proxyConfig&, const proxyConfig&) = default;
};

// The protocol text of a host request: "shadowsocks" or "ss" (any case, trimmed) is
// Shadowsocks, anything else SOCKS5.
int protocolOf(std::string_view text);

// "host:port", with an IPv6 literal host in square brackets.
std::string joinHostPort(std::string_view host, int port);

// The node's dial address.
inline std::string nodeAddress(const proxyConfig& config) { return joinHostPort(config.host, config.port); }

}  // namespace zundra
