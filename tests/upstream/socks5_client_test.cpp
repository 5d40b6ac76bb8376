/*
 * Runs the SOCKS5 client against a scripted node on loopback, and its datagram and reply parsers
 * on plain byte arrays. A network test gives the node a list of steps, each a number of bytes to
 * take and an answer, runs a dial and a request against it, and compares the resulting texts. Most
 * of them also compare the bytes the node received, which shows how far the client went before it
 * gave up. Two smaller tests cover the dialer's check of a Shadowsocks method and the host and
 * port text.
 */
#include <gtest/gtest.h>


#include <optional>

#include <asio/error.hpp>

#include "upstream/net_error.h"
#include "upstream/proxy_address.h"
#include "upstream/upstream_dialer.h"
#include "support/asio_run.h"
#include "support/scripted_peer.h"

namespace zundra {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ScriptedPeer;

// With user and password both empty the client offers only the open method; a password alone is
// enough to make it offer the login too.
ProxyConfig socksNode(int port, std::string user = {}, std::string pass = {}, std::string host = "127.0.0.1") {
  ProxyConfig c;
  c.protocol = NodeProtocol::Socks5;
  c.host = std::move(host);
  c.port = port;
  c.username = std::move(user);
  c.password = std::move(pass);
  return c;
}

// The system's own text for a refused connection, as the dialers report it.
std::string refusedText() { return netError(make_error_code(asio::error::connection_refused)).text(); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kTarget = {1, 127, 0, 0, 1, 0x1F, 0x90};
// Version, number of methods, then the methods: 0 is no login, 2 is user name and password.
const Bytes kGreetingOpen = {5, 1, 0};
const Bytes kGreetingLogin = {5, 2, 0, 2};
Bytes connectRequest() { return concat({{5, 1, 0}, kTarget}); }
// The address starts at its type byte and includes the port. Cases pass it short or with an
// unknown type to break the reply at a chosen place.
Bytes reply(uint8_t code, Bytes address) { return concat({{5, code, 0}, address}); }

// The dial, then a CONNECT (or a UDP ASSOCIATE) when the dial worked, as the relay runs them.
struct Exchange {
  // At most one of dialError and requestError is set, since a failed dial ends the exchange before
  // any request.
  std::string dialError;
  std::string requestError;
  bool replyRefused = false;
  std::optional<asio::ip::udp::endpoint> relay;
  std::string relayError;
};

Exchange exchange(const ProxyConfig& node, uint8_t command) {
  Exchange out;
  bool finished = testing::runAsync([&]() -> asio::awaitable<void> {
    auto conn = co_await dialUpstream(node);
    if (!conn) {
      out.dialError = conn.error().text();
      co_return;
    }
    auto bound = co_await socksRequest(**conn, command, kTarget);
    if (!bound) {
      out.requestError = bound.error().text();
      out.replyRefused = isSocksReplyError(bound.error());
      co_return;
    }
    if (command == kSocksUdpAssociate) {
      auto relay = resolveUDPRelay(**conn, *bound);
      if (relay) out.relay = *relay;
      else out.relayError = relay.error().text();
    }
  });
  // The coroutine fills the result by reference, so a run that did not finish must fail the test
  // and not pass as an empty result.
  EXPECT_TRUE(finished);
  return out;
}

TEST(Socks5Client, ReportsEachRefusalWithItsText) {
  // One byte more than the single length byte of the login message can express.
  const std::string longName(256, 'u');
  struct Case {
    const char* what;
    std::string user, pass;
    std::vector<ScriptedPeer::Step> script;
    uint8_t command;
    Bytes sent;  // everything the node received
    std::string dialError, requestError;
    // True when a whole reply header came but was no grant, even with code 0 under a wrong
    // version. Cut replies and unknown address types must not count as refusals by the node.
    bool refused = false;
  };
  // A step's byte count matches the message it takes: the login for "user" and "secret" is 1 + 1 +
  // 4 + 1 + 6 = 13. "unexpected EOF" means part of an answer came and "EOF" that none of it did,
  // so a reply that ends right after its address gives the plain "EOF" for the port. The overlong
  // user name is refused after the greeting, with no login bytes sent. A wrong version is reported
  // through the method byte, hence the 0 in that text.
  const std::vector<Case> cases = {
      {"no acceptable method", "", "", {{3, {5, 0xFF}}}, kSocksConnect, kGreetingOpen,
       "SOCKS5 节点拒绝认证方式: 255", ""},
      {"login asked without credentials", "", "", {{3, {5, 2}}}, kSocksConnect, kGreetingOpen,
       "SOCKS5 节点拒绝认证方式: 2", ""},
      {"wrong version", "", "", {{3, {4, 0}}}, kSocksConnect, kGreetingOpen, "SOCKS5 节点拒绝认证方式: 0", ""},
      {"password alone offers the login", "", "pw", {{4, {5, 2}}, {5, {1, 1}}}, kSocksConnect,
       concat({kGreetingLogin, {1, 0, 2, 'p', 'w'}}), "SOCKS5 账号或密码错误", ""},
      {"user name of 256 bytes", longName, "pw", {{4, {5, 2}}}, kSocksConnect, kGreetingLogin,
       "SOCKS5 账号或密码过长", ""},
      {"greeting answer cut short", "", "", {{3, {5}, true}}, kSocksConnect, kGreetingOpen,
       "读取 SOCKS5 协商响应失败: unexpected EOF", ""},
      {"login answer missing", "u", "p", {{4, {5, 2}}, {5, {}, true}}, kSocksConnect,
       concat({kGreetingLogin, {1, 1, 'u', 1, 'p'}}), "读取 SOCKS5 认证响应失败: EOF", ""},
      {"reply code 5", "", "", {{3, {5, 0}}, {10, reply(5, {1, 0, 0, 0, 0, 0, 0})}}, kSocksConnect,
       concat({kGreetingOpen, connectRequest()}), "", "SOCKS5 请求被拒绝，状态码 5", true},
      {"reply of another version", "", "", {{3, {5, 0}}, {10, {4, 0, 0, 1}}}, kSocksConnect,
       concat({kGreetingOpen, connectRequest()}), "", "SOCKS5 请求被拒绝，状态码 0", true},
      {"unknown bound address type", "", "", {{3, {5, 0}}, {10, reply(0, {2, 0, 0})}}, kSocksConnect,
       concat({kGreetingOpen, connectRequest()}), "", "不支持的 SOCKS5 地址类型: 2"},
      {"reply header cut short", "", "", {{3, {5, 0}}, {10, {5, 0}, true}}, kSocksConnect,
       concat({kGreetingOpen, connectRequest()}), "", "读取 SOCKS5 请求响应失败: unexpected EOF"},
      {"bound port missing", "", "", {{3, {5, 0}}, {10, reply(0, {1, 10, 0, 0, 1}), true}}, kSocksConnect,
       concat({kGreetingOpen, connectRequest()}), "", "EOF"},
      {"login accepted, CONNECT granted", "user", "secret", {{4, {5, 2}}, {13, {1, 0}}, {10, reply(0, {1, 0, 0, 0, 0, 0, 0})}},
       kSocksConnect, concat({kGreetingLogin, {1, 4, 'u', 's', 'e', 'r', 6, 's', 'e', 'c', 'r', 'e', 't'}, connectRequest()}),
       "", ""},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer(c.script);
    // Port 0 means the peer could not listen, and there would be nothing to dial.
    ASSERT_NE(peer.port(), 0);
    Exchange got = exchange(socksNode(peer.port(), c.user, c.pass), c.command);
    EXPECT_EQ(got.dialError, c.dialError) << c.what;
    EXPECT_EQ(got.requestError, c.requestError) << c.what;
    EXPECT_EQ(got.replyRefused, c.refused) << c.what;
    EXPECT_EQ(peer.received(), c.sent) << c.what;
  }
}

TEST(Socks5Client, FindsTheUdpRelayAddress) {
  struct Case {
    const char* what;
    Bytes bound;
    std::string relay;  // "" when it fails
    std::string error;
  };
  // Ports have the high byte first: 0x9C40 is 40000 and 0x9C41 is 40001. The mapped IPv6 address
  // must come out as plain IPv4. With port 0 the request itself still succeeds, and only finding
  // the relay fails.
  const Case cases[] = {
      {"unspecified address: the node's own IP", {1, 0, 0, 0, 0, 0x9C, 0x40}, "127.0.0.1:40000", ""},
      {"a real address is kept", {1, 127, 0, 0, 9, 0x9C, 0x41}, "127.0.0.9:40001", ""},
      {"IPv4 mapped into IPv6", {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 7, 0, 53}, "127.0.0.7:53", ""},
      {"port 0", {1, 0, 0, 0, 0, 0, 0}, "", "SOCKS5 返回的 UDP 中继端口无效: 0"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({{3, {5, 0}}, {10, reply(0, c.bound)}});
    Exchange got = exchange(socksNode(peer.port()), kSocksUdpAssociate);
    EXPECT_EQ(got.requestError, "") << c.what;
    EXPECT_EQ(got.relayError, c.error) << c.what;
    // A missing relay becomes "", which is what the failing case expects.
    std::string relay = got.relay ? joinHostPort(got.relay->address().to_string(), got.relay->port()) : "";
    EXPECT_EQ(relay, c.relay) << c.what;
    EXPECT_EQ(peer.received(), concat({kGreetingOpen, {5, 3, 0}, kTarget})) << c.what;
  }
}

TEST(Socks5Client, GivesUpOnASilentNodeAfterTheHandshakeLimit) {
  // The node takes the greeting, answers nothing and keeps the connection open; closing it would
  // give an EOF instead of the timeout.
  ScriptedPeer peer({{3, {}}, {ScriptedPeer::kSilence, {}}});
  auto started = std::chrono::steady_clock::now();
  Exchange got = exchange(socksNode(peer.port()), kSocksConnect);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(got.dialError, "读取 SOCKS5 协商响应失败: i/o timeout");
  // Only a lower bound: it proves that the client waited and did not fail early, without fixing
  // the exact limit.
  EXPECT_GE(took, std::chrono::seconds(4));
}

TEST(Socks5Client, DialsIPv6NodesInBrackets) {
  // A peer that cannot bind ::1 reports port 0, which here means the machine has no IPv6 loopback.
  if (!ScriptedPeer({}, "::1").port()) GTEST_SKIP() << "no IPv6 loopback";
  int closedPort = 0;
  {
    ScriptedPeer peer({{3, {5, 0}}, {10, reply(0, {1, 0, 0, 0, 0, 0, 0})}}, "::1");
    Exchange got = exchange(socksNode(peer.port(), "", "", "::1"), kSocksConnect);
    EXPECT_EQ(got.dialError, "");
    EXPECT_EQ(got.requestError, "");
    // Read while the peer lives; its destructor at the end of this block frees the port, so the
    // next dial finds it closed.
    closedPort = peer.port();
  }
  // Once nothing listens there, the text names the node address.
  Exchange refused = exchange(socksNode(closedPort, "", "", "::1"), kSocksConnect);
  EXPECT_EQ(refused.dialError,
            "连接 SOCKS5 节点失败: connect [::1]:" + std::to_string(closedPort) + ": " + refusedText());
}

TEST(UpstreamDialer, RefusesAnUnusableMethodBeforeConnecting) {
  ProxyConfig node;
  node.protocol = NodeProtocol::Shadowsocks;
  node.host = "127.0.0.1";
  node.port = 1;  // nothing is dialled
  node.method = "rc4-md5";
  std::string error;
  testing::runAsync([&]() -> asio::awaitable<void> {
    auto conn = co_await dialUpstream(node);
    if (!conn) error = conn.error().text();
  });
  // The text speaks of the method and not of a connection, so the check comes before any connect.
  EXPECT_EQ(error, "加密方式 rc4-md5 为已废弃的非 AEAD 流加密，Shadowsocks 已不再支持。");

  // The same closed port with a usable method now gives the connect error. Had this dial
  // succeeded, error would still hold the first text and the comparison below would fail.
  node.method = "aes-256-gcm";
  testing::runAsync([&]() -> asio::awaitable<void> {
    auto conn = co_await dialUpstream(node);
    if (!conn) error = conn.error().text();
  });
  EXPECT_EQ(error, "连接 Shadowsocks 节点失败: connect 127.0.0.1:1: " + refusedText());
}

TEST(Socks5Datagram, DecodesOnlyWholeIPDatagrams) {
  struct Case {
    Bytes datagram;
    std::string error;
    size_t ipLength;
    int port;
    std::string payload;
  };
  Bytes v6 = {0, 0, 0, 4};
  // Grows the 4 header bytes by a zeroed 16-byte address; setting the last byte to 1 makes it ::1.
  // The port 0x01BB is 443.
  v6.resize(20, 0);
  v6[19] = 1;
  v6.insert(v6.end(), {0x01, 0xBB, 'h', 'i'});
  // An empty payload is valid, so 10 bytes are enough for IPv4. Nonzero bytes among the first
  // three are refused, the third being the fragment number. A host name (type 3) is refused
  // although it is well formed, and a cut address or port is an "unexpected EOF".
  const Case cases[] = {
      {{0, 0, 0, 1, 8, 8, 4, 4, 0, 53, 'd', 'n', 's'}, "", 4, 53, "dns"},
      {{0, 0, 0, 1, 8, 8, 4, 4, 0, 53}, "", 4, 53, ""},
      {v6, "", 16, 443, "hi"},
      {{0, 0, 1, 1, 8, 8, 4, 4, 0, 53}, "无效或分片的 SOCKS5 UDP 数据包", 0, 0, ""},
      {{1, 0, 0, 1, 8, 8, 4, 4, 0, 53}, "无效或分片的 SOCKS5 UDP 数据包", 0, 0, ""},
      {{0, 0, 0}, "无效或分片的 SOCKS5 UDP 数据包", 0, 0, ""},
      {{0, 0, 0, 3, 1, 'a', 0, 53}, "SOCKS5 UDP 响应不是 IP 地址", 0, 0, ""},
      {{0, 0, 0, 1, 8, 8, 4, 4, 0}, "unexpected EOF", 0, 0, ""},
      {{0, 0, 0, 4, 0, 0}, "unexpected EOF", 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto d = decodeUDPDatagram(c.datagram);
    if (!c.error.empty()) {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().text(), c.error);
      // A refused datagram has no fields to compare.
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(d->ip.size(), c.ipLength);
    EXPECT_EQ(d->port, c.port);
    EXPECT_EQ(std::string(d->rest.begin(), d->rest.end()), c.payload);
  }

  // The SOCKS5 form going out is the header, the target and the payload.
  auto out = encodeUpstreamUDP(kTarget, Bytes{'x'}, socksNode(1080));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, concat({{0, 0, 0}, kTarget, {'x'}}));
  auto back = decodeUpstreamUDP(*out, socksNode(1080));
  ASSERT_TRUE(back.ok());
  // The target's own port comes back, so encoding and decoding agree on the layout.
  EXPECT_EQ(back->port, 8080);
}

TEST(Socks5Reply, ParsesTheReplyAsItArrives) {
  struct Case {
    Bytes data;
    SocksAddressParse::Kind kind;
    // The total length to have before parsing again, not the bytes still missing.
    size_t need;
    std::string host;
    int port;
    std::string error;
  };
  using K = SocksAddressParse::Kind;
  Bytes v6 = {5, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8};
  // 4 header bytes and 16 of address make 20; with the port the reply is 22 bytes long.
  v6.resize(20, 0);
  v6[19] = 1;
  v6.insert(v6.end(), {0, 80});
  // need grows as the reply shows its shape. For IPv4 it goes from 4 to 4 + 4 = 8, then to 10 with
  // the port. For a host name it is 5 to reach the length byte, then 5 + 4 = 9 for "host", then
  // 11. A name of length 0 is accepted with an empty host. A refusal or an unknown type fails on
  // the 4 header bytes, without waiting for an address.
  const Case cases[] = {
      {{}, K::NeedMore, 4, "", 0, ""},
      {{5, 0, 0, 1}, K::NeedMore, 8, "", 0, ""},
      {{5, 0, 0, 1, 10, 1, 2, 3}, K::NeedMore, 10, "", 0, ""},
      {{5, 0, 0, 1, 10, 1, 2, 3, 0x04, 0x38}, K::Done, 0, "10.1.2.3", 1080, ""},
      {{5, 0, 0, 3}, K::NeedMore, 5, "", 0, ""},
      {{5, 0, 0, 3, 4}, K::NeedMore, 9, "", 0, ""},
      {{5, 0, 0, 3, 4, 'h', 'o', 's', 't'}, K::NeedMore, 11, "", 0, ""},
      {{5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 1}, K::Done, 0, "host", 1, ""},
      {{5, 0, 0, 3, 0, 0, 7}, K::Done, 0, "", 7, ""},
      {v6, K::Done, 0, "2001:db8::1", 80, ""},
      {{5, 1, 0, 1}, K::Failed, 0, "", 0, "SOCKS5 请求被拒绝，状态码 1"},
      {{5, 0, 0, 9}, K::Failed, 0, "", 0, "不支持的 SOCKS5 地址类型: 9"},
  };
  for (const auto& c : cases) {
    auto p = parseSocksReply(c.data);
    EXPECT_EQ(p.kind, c.kind);
    // Only the fields that belong to the result's kind are compared; the table leaves the others
    // at 0 or empty.
    if (c.kind == K::NeedMore) {
      EXPECT_EQ(p.need, c.need);
    }
    if (c.kind == K::Done) {
      EXPECT_EQ(p.address.host, c.host);
      EXPECT_EQ(p.address.port, c.port);
    }
    if (c.kind == K::Failed) {
      EXPECT_EQ(p.error.text(), c.error);
    }
  }
}

TEST(NodeAddress, BracketsIPv6Hosts) {
  // Without brackets the colons of the address would run into the one before the port.
  EXPECT_EQ(joinHostPort("::1", 1080), "[::1]:1080");
  EXPECT_EQ(joinHostPort("127.0.0.1", 8388), "127.0.0.1:8388");
  EXPECT_EQ(joinHostPort("node.example", 443), "node.example:443");
}

}  // namespace
}  // namespace zundra
