#pragma once
// A node as the dialers reach it: protocol, address, login and cipher method.

#include <compare>
#include <cstdint>
#include <string>

namespace zundra {

enum class NodeProtocol : int { Socks5 = 0, Shadowsocks = 1 };

struct ProxyConfig {
  NodeProtocol protocol = NodeProtocol::Socks5;
  std::string host;
  int64_t port = 0;  // checked to be 1..65535 before an assignment is made
  std::string username;
  std::string password;
  std::string method;  // Shadowsocks cipher method

  // Two configurations are the same node when all six fields are equal.
  friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
  friend auto operator<=>(const ProxyConfig&, const ProxyConfig&) = default;
};

}  // namespace zundra
