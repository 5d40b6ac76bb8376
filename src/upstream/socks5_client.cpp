/*
 * Speaks the client side of SOCKS5 over an UpstreamConn, for plain requests and for UDP relaying.
 * dialSocks connects and runs socksGreet; on the connection it returns, socksRequest sends one
 * command and turns the reply into an endpoint. parseSocksAddress alone knows the address layout:
 * readSocksAddress feeds it from the stream and parseSocksReply from a buffer, so both accept the
 * same bytes. For UDP, resolveUDPRelay settles where datagrams go and decodeUDPDatagram splits
 * those coming back. Nothing is remembered between calls, so keeping the greeting ahead of the
 * request rests with the caller.
 */
#include "upstream/socks5_client.h"

#include <asio/ip/address.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include "base/go_format.h"
#include "upstream/host_lookup.h"
#include "upstream/net_error.h"
#include "upstream/proxy_address.h"

namespace zundra {

namespace {

constexpr uint8_t kVersion = 5;

// An IPv4-mapped address is written in dotted form, so both spellings of one IPv4 address yield
// the same host text.
std::string addressText(const asio::ip::address_v6& v6) {
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  return v6.to_string();
}

// A bound address as a UDP address: IP literals directly, host names through a lookup.
asio::awaitable<Result<asio::ip::udp::endpoint>> resolveUdp(const SocksAddress& bound) {
  std::error_code ec;
  auto ip = asio::ip::make_address(bound.host, ec);
  if (!ec) {
    // A mapped literal is unwrapped, so the endpoint carries the IPv4 family rather than IPv6.
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    co_return asio::ip::udp::endpoint(ip, static_cast<uint16_t>(bound.port));
  }
  co_return co_await lookupUdpEndpoint(bound.host, bound.port);
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<UpstreamConn>>> dialSocks(const ProxyConfig& config) {
  auto conn = std::make_unique<UpstreamConn>(asio::ip::tcp::socket(co_await asio::this_coro::executor));
  // This limit spans the name lookup as well as the TCP connect, since connect() does both.
  conn->setDeadline(kNodeConnectLimit);
  if (auto s = co_await conn->connect(config.host, static_cast<int>(config.port)); !s) {
    conn->close();
    co_return s.error().wrap("连接 SOCKS5 节点失败");
  }
  // Counted afresh from now: time left over from connecting is not carried into the handshake.
  conn->setDeadline(kNodeHandshakeLimit);
  auto greeting = co_await socksGreet(*conn, config);
  if (!greeting.status) {
    conn->close();
    co_return greeting.status.error();
  }
  co_return std::move(conn);
}

asio::awaitable<SocksGreeting> socksGreet(UpstreamConn& conn, const ProxyConfig& config) {
  // Either field alone counts as a login; the other is then sent with length zero.
  const bool credentials = !config.username.empty() || !config.password.empty();
  static constexpr uint8_t kWithLogin[] = {kVersion, 2, 0x00, 0x02};
  static constexpr uint8_t kWithoutLogin[] = {kVersion, 1, 0x00};
  std::span<const uint8_t> greeting = credentials ? std::span<const uint8_t>(kWithLogin) : kWithoutLogin;
  if (auto s = co_await conn.writeAll(greeting); !s) co_return SocksGreeting{s};
  std::array<uint8_t, 2> answer{};
  if (auto s = co_await conn.readExactly(answer); !s) co_return SocksGreeting{s.error().wrap("读取 SOCKS5 协商响应失败")};
  if (answer[0] == kVersion && answer[1] == 0x00) co_return SocksGreeting{};

  // A node that picks the login without having been offered it falls through to the Method refusal
  // at the end.
  if (answer[0] == kVersion && answer[1] == 0x02 && credentials) {
    // Each length travels in a single byte: 256 would go out as 0 and the node would misread what
    // follows.
    if (config.username.size() > 255 || config.password.size() > 255) {
      co_return SocksGreeting{Error("SOCKS5 账号或密码过长"), SocksRefusal::CredentialsTooLong};
    }
    std::vector<uint8_t> login;
    // The three extra bytes are the version and the two lengths: "ab" with "xyz" makes 8 bytes, 1
    // 2 a b 3 x y z.
    login.reserve(3 + config.username.size() + config.password.size());
    login.push_back(0x01);
    login.push_back(static_cast<uint8_t>(config.username.size()));
    login.insert(login.end(), config.username.begin(), config.username.end());
    login.push_back(static_cast<uint8_t>(config.password.size()));
    login.insert(login.end(), config.password.begin(), config.password.end());
    if (auto s = co_await conn.writeAll(login); !s) co_return SocksGreeting{s};
    std::array<uint8_t, 2> verdict{};
    if (auto s = co_await conn.readExactly(verdict); !s) {
      co_return SocksGreeting{s.error().wrap("读取 SOCKS5 认证响应失败")};
    }
    if (verdict[0] == 0x01 && verdict[1] == 0x00) co_return SocksGreeting{};
    co_return SocksGreeting{Error("SOCKS5 账号或密码错误"), SocksRefusal::Login};
  }
  co_return SocksGreeting{goError("SOCKS5 节点拒绝认证方式: %d", answer[1]), SocksRefusal::Method};
}

Error socksReplyError(uint8_t code) {
  return Error(goFormat("SOCKS5 请求被拒绝，状态码 %d", code), ErrorKind::Refused);
}

bool isSocksReplyError(const Error& error) { return error.is(ErrorKind::Refused); }

// `target` must already be in wire form, from its type byte through the port, because only
// version, command and the reserved byte are put before it.
asio::awaitable<Result<asio::ip::udp::endpoint>> socksRequest(UpstreamConn& conn, uint8_t command,
                                                              std::span<const uint8_t> target,
                                                              SocksReplyHeader* reply) {
  std::vector<uint8_t> request(3 + target.size());
  request[0] = kVersion;
  request[1] = command;
  request[2] = 0x00;
  std::copy(target.begin(), target.end(), request.begin() + 3);
  if (auto s = co_await conn.writeAll(request); !s) co_return s.error();
  std::array<uint8_t, 4> header{};
  if (auto s = co_await conn.readExactly(header); !s) co_return s.error().wrap("读取 SOCKS5 请求响应失败");
  // Filled in before the code is judged, so the caller has the header of a refusal too.
  if (reply != nullptr) *reply = {true, header[0], header[1]};
  // A refusal returns here with the address part of the reply still unread in the stream.
  if (header[0] != kVersion || header[1] != 0) co_return socksReplyError(header[1]);
  auto bound = co_await readSocksAddress(conn, header[3]);
  if (!bound) co_return bound.error();
  co_return co_await resolveUdp(*bound);
}

asio::awaitable<Result<SocksAddress>> readSocksAddress(UpstreamConn& conn, uint8_t type) {
  // Room for the longest form: a length byte, 255 name bytes and the port.
  std::array<uint8_t, 1 + 255 + 2> buf{};
  size_t have = 0;
  // Each round reads just the shortfall, so no byte behind the address is taken from the stream.
  // For an 11-byte name `need` goes 1, 12, 14; for IPv4 it goes 4, 6.
  for (;;) {
    auto parsed = parseSocksAddress(type, {buf.data(), have});
    if (parsed.kind == SocksAddressParse::Kind::Done) co_return std::move(parsed.address);
    if (parsed.kind == SocksAddressParse::Kind::Failed) co_return parsed.error;
    if (auto s = co_await conn.readExactly({buf.data() + have, parsed.need - have}); !s) co_return s.error();
    have = parsed.need;
  }
}

SocksAddressParse parseSocksAddress(uint8_t type, std::span<const uint8_t> data) {
  SocksAddressParse p;
  size_t addressLength = 0;
  switch (type) {
    case ssproxy::kAddressIPv4: addressLength = 4; break;
    case ssproxy::kAddressIPv6: addressLength = 16; break;
    case ssproxy::kAddressDomain:
      if (data.empty()) {
        p.need = 1;
        return p;
      }
      // The length byte counts as part of the address, which puts the port at offset addressLength
      // for every type.
      addressLength = 1 + size_t{data[0]};
      break;
    default:
      p.kind = SocksAddressParse::Kind::Failed;
      p.error = goError("不支持的 SOCKS5 地址类型: %d", type);
      return p;
  }
  // The address and the port arrive as two reads, as a stream reader takes them.
  if (data.size() < addressLength) {
    p.need = addressLength;
    return p;
  }
  if (data.size() < addressLength + 2) {
    p.need = addressLength + 2;
    return p;
  }
  if (type == ssproxy::kAddressIPv4) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(data.begin(), 4, b.begin());
    p.address.host = asio::ip::address_v4(b).to_string();
  } else if (type == ssproxy::kAddressIPv6) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(data.begin(), 16, b.begin());
    p.address.host = addressText(asio::ip::address_v6(b));
  } else {
    p.address.host.assign(data.begin() + 1, data.begin() + static_cast<long>(addressLength));
  }
  // The port is big-endian: 0x04 0x38 gives 4 * 256 + 56 = 1080.
  p.address.port = (int{data[addressLength]} << 8) | data[addressLength + 1];
  p.kind = SocksAddressParse::Kind::Done;
  return p;
}

SocksAddressParse parseSocksReply(std::span<const uint8_t> data) {
  if (data.size() < 4) {
    SocksAddressParse p;
    p.need = 4;
    return p;
  }
  // Judged before the address is looked at, so a refusal is final once four bytes are in.
  if (data[0] != kVersion || data[1] != 0) {
    SocksAddressParse p;
    p.kind = SocksAddressParse::Kind::Failed;
    p.error = socksReplyError(data[1]);
    return p;
  }
  auto p = parseSocksAddress(data[3], data.subspan(4));
  // The inner count starts behind the four header bytes; a need of 6 for IPv4 becomes 10 for the
  // whole reply.
  if (p.kind == SocksAddressParse::Kind::NeedMore) p.need += 4;
  return p;
}

Result<asio::ip::udp::endpoint> resolveUDPRelay(UpstreamConn& control,
                                                const std::optional<asio::ip::udp::endpoint>& bound) {
  if (!bound) return Error("SOCKS5 未返回有效的 UDP 中继地址");
  if (bound->port() < 1) return goError("SOCKS5 返回的 UDP 中继端口无效: %d", bound->port());
  // A specific address is taken as given, even when it differs from the control connection's peer.
  if (!bound->address().is_unspecified()) return *bound;
  std::error_code ec;
  auto remote = control.socket().remote_endpoint(ec);
  if (ec) return netError(ec).wrap("无法推断 SOCKS5 UDP 中继地址");
  auto ip = remote.address();
  if (ip.is_v6() && bound->address().is_v6()) {
    auto v6 = ip.to_v6();
    v6.scope_id(bound->address().to_v6().scope_id());
    ip = v6;
  }
  return asio::ip::udp::endpoint(ip, bound->port());
}

Result<ssproxy::SplitAddressResult> decodeUDPDatagram(std::span<const uint8_t> datagram) {
  if (datagram.size() < 4 || datagram[0] != 0 || datagram[1] != 0 || datagram[2] != 0) {
    return Error("无效或分片的 SOCKS5 UDP 数据包");
  }
  size_t ipLength = 0;
  if (datagram[3] == ssproxy::kAddressIPv4) {
    ipLength = 4;
  } else if (datagram[3] == ssproxy::kAddressIPv6) {
    ipLength = 16;
  } else {
    return Error("SOCKS5 UDP 响应不是 IP 地址");
  }
  // An empty payload is allowed: for IPv4, 10 bytes pass with nothing in `rest`, while 9 are too
  // short.
  if (datagram.size() < 4 + ipLength + 2) return unexpectedEnd();
  ssproxy::SplitAddressResult r;
  r.ip = datagram.subspan(4, ipLength);
  r.port = (int{datagram[4 + ipLength]} << 8) | datagram[5 + ipLength];
  r.rest = datagram.subspan(6 + ipLength);
  return r;
}

}  // namespace zundra
