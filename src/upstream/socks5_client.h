#pragma once
// The SOCKS5 client of the node dialers (RFC 1928, with the user name and password
// sub-negotiation of RFC 1929): greeting and login, requests, and the UDP relay's datagrams.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "upstream/proxy_config.h"
#include "upstream/upstream_conn.h"
#include "ssproxy/udp.h"

namespace zundra {

inline constexpr uint8_t kSocksConnect = 0x01;
inline constexpr uint8_t kSocksUdpAssociate = 0x03;

// Connects to the node and completes the greeting (and login when credentials are set). The
// connection keeps a 5 s deadline for the request that follows; the caller clears it.
asio::awaitable<Result<std::unique_ptr<UpstreamConn>>> dialSocks(const ProxyConfig& config);

// How a node refused the greeting, for callers that report it in their own words.
enum class SocksRefusal { None, Method, CredentialsTooLong, Login };
struct SocksGreeting {
  Status status;  // a refusal, or the write or read failure as it happened
  SocksRefusal refusal = SocksRefusal::None;
};
// The greeting (and login when credentials are set) on a connected node, within whatever
// deadline the connection has.
asio::awaitable<SocksGreeting> socksGreet(UpstreamConn& conn, const ProxyConfig& config);

// "SOCKS5 请求被拒绝，状态码 %d", told apart from other failures by isSocksReplyError.
Error socksReplyError(uint8_t code);
bool isSocksReplyError(const Error& error);

// The first bytes of a reply: version and reply code.
struct SocksReplyHeader {
  bool received = false;
  uint8_t version = 0;
  uint8_t code = 0;
};
// Sends the request and reads the reply; returns the bound address. The reply's header goes to
// `reply` as soon as it has arrived. Closing the connection is left to the caller.
asio::awaitable<Result<asio::ip::udp::endpoint>> socksRequest(UpstreamConn& conn, uint8_t command,
                                                              std::span<const uint8_t> target,
                                                              SocksReplyHeader* reply = nullptr);

struct SocksAddress {
  std::string host;  // dotted IPv4, IPv6 text or a host name
  int port = 0;
};
// Reads the address of the given type that follows a reply header.
asio::awaitable<Result<SocksAddress>> readSocksAddress(UpstreamConn& conn, uint8_t type);

// Where UDP datagrams for the node go: the bound address, or the node's own IP with the bound
// port when the node answered with an unspecified address.
Result<asio::ip::udp::endpoint> resolveUDPRelay(UpstreamConn& control,
                                                const std::optional<asio::ip::udp::endpoint>& bound);

// A datagram of the node's UDP relay: 0x00 0x00, fragment 0x00, an IP source address, payload.
Result<ssproxy::SplitAddressResult> decodeUDPDatagram(std::span<const uint8_t> datagram);

// ---- the reply parser, without I/O ----

// The address bytes after a type byte, as far as they have arrived: need more (with the count
// needed in all), done, or failed.
struct SocksAddressParse {
  enum class Kind { NeedMore, Done, Failed } kind = Kind::NeedMore;
  size_t need = 0;
  SocksAddress address;
  Error error;
};
SocksAddressParse parseSocksAddress(uint8_t type, std::span<const uint8_t> data);

// A whole reply (header, address, port) in `data`, as socksRequest judges it.
SocksAddressParse parseSocksReply(std::span<const uint8_t> data);

}  // namespace zundra
