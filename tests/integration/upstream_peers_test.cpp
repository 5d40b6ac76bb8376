// The dialers against real servers nobody here wrote: ss-server with every method, dante and
// microsocks with and without login, all on loopback and started by the test fixture.

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstring>
#include <functional>

#include "upstream/upstream_dialer.h"
#include "ssproxy/conn.h"
#include "support/asio_run.h"
#include "support/peer_nodes.h"
#include "support/proxy_peers.h"
#include "support/tcp_conn.h"

namespace zundra {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::PeerOutcome;
using testing::ProxyPeers;
using Bytes = std::vector<uint8_t>;
// A completion comes back as a tuple with its error code instead of an exception, so
// datagramRoundTrip can treat a failed send, a receive error or a timeout as a value and try
// again.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

const char* const kMethods[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                "xchacha20-ietf-poly1305"};

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // i * 7 alone repeats every 256 bytes, so i >> 9 adds one more per 512 bytes: data displaced by
  // 16384 bytes differs by 32 in every byte. The pattern as a whole repeats after 131072 bytes.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 9));
  return b;
}

Bytes loopbackTarget(int port) {
  const uint8_t ip[4] = {127, 0, 0, 1};
  return *encodeTarget(ip, port);
}

ProxyConfig nodeOf(const PeerOutcome& peer, NodeProtocol protocol) {
  ProxyConfig c = testing::nodeOf(peer);
  c.protocol = protocol;
  return c;
}

// Sends through the relay path: the bytes go into the send regions and out from there.
asio::awaitable<void> sendThrough(UpstreamConn& conn, RelayBuffer& buffer, const Bytes& data, Status& status) {
  // at counts the bytes the connection has taken, n those laid out in this round.
  size_t at = 0;
  while (at < data.size()) {
    size_t n = 0;
    for (auto region : conn.sendRegions(buffer)) {
      // The last round may fill only part of the regions; those left over get a take of 0.
      size_t take = std::min(region.size(), data.size() - at - n);
      if (take > 0) std::memcpy(region.data(), data.data() + at + n, take);
      n += take;
    }
    auto out = co_await conn.sendRead(buffer, n);
    if (!out.status) {
      status = out.status;
      co_return;
    }
    // Progress follows what was taken, not n: bytes laid out but not taken are copied into the
    // regions again in the next round.
    at += out.taken;
  }
}

asio::awaitable<void> receiveThrough(UpstreamConn& conn, RelayBuffer& buffer, size_t want, Bytes& got,
                                     Status& status) {
  // Whole pieces are appended, so got can end up longer than want; the comparison in echoThrough
  // then reports the surplus as a difference.
  while (got.size() < want) {
    auto r = co_await conn.receive(buffer);
    if (!r) {
      status = r.error();
      co_return;
    }
    // The bytes are copied out before the buffer is handed to receive again.
    for (const auto& piece : r->view()) {
      const auto* p = static_cast<const uint8_t*>(piece.data());
      got.insert(got.end(), p, p + piece.size());
    }
  }
}

// Dials the node, asks for the echo target and sends each payload, reading its echo in full
// while it is sent. Returns "" or what went wrong.
std::string echoThrough(const ProxyConfig& node, int echoPort, const std::vector<size_t>& sizes) {
  std::string problem;
  bool finished = testing::runAsync([&]() -> asio::awaitable<void> {
    auto conn = co_await dialUpstream(node);
    if (!conn) {
      problem = "dial: " + conn.error().text();
      co_return;
    }
    if (auto s = co_await requestTCP(**conn, loopbackTarget(echoPort), node); !s) {
      problem = "request: " + s.error().text();
      co_return;
    }
    (*conn)->clearDeadline();
    // Each direction has its own buffer because sending and receiving overlap. Both serve all the
    // sizes on the one connection.
    RelayBuffer out, in;
    for (size_t size : sizes) {
      // The seed is the low byte of the size: 16383 gives 255, 16384 gives 0.
      Bytes data = pattern(size, static_cast<uint8_t>(size));
      Bytes echoed;
      Status sent, received;
      // Both halves must run together: if a large payload were sent in full before any echo was
      // read, the socket buffers could fill in both directions and stall the transfer. The &&
      // resumes once both have returned, so both statuses are final below.
      co_await (sendThrough(**conn, out, data, sent) && receiveThrough(**conn, in, size, echoed, received));
      if (!sent || !received) {
        problem = "size " + std::to_string(size) + ": " + sent.text() + received.text();
        co_return;
      }
      if (echoed != data) {
        problem = "size " + std::to_string(size) + ": echo differs";
        co_return;
      }
    }
  });
  // Running out of time takes precedence over any problem already noted.
  if (!finished) return "did not finish in time";
  return problem;
}

// One datagram to the echo target through the node and its reply; returns the reply's payload
// and source port, or the failure.
struct DatagramOutcome {
  // Empty means success; payload and sourcePort are filled in only then.
  std::string problem;
  Bytes payload;
  int sourcePort = 0;
};

asio::awaitable<void> datagramRoundTrip(const asio::ip::udp::endpoint& relay, const ProxyConfig& node, int echoPort,
                                        const Bytes& payload, DatagramOutcome& out) {
  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  socket.open(relay.protocol());
  // Port 0 lets the system choose a free port, which stays the same for all the tries.
  socket.bind({asio::ip::make_address("127.0.0.1"), 0});
  auto datagram = encodeUpstreamUDP(loopbackTarget(echoPort), payload, node);
  if (!datagram) {
    out.problem = datagram.error().text();
    co_return;
  }
  // Larger than any UDP payload, so a reply is never cut short.
  Bytes reply(65536);
  // UDP may be lost even on loopback while a server starts up: a few tries.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The result is dropped on purpose: after a failed send the wait below runs out and the next
    // try follows.
    co_await socket.async_send_to(asio::buffer(*datagram), relay, kNoThrow);
    asio::steady_timer wait(socket.get_executor(), std::chrono::seconds(2));
    asio::ip::udp::endpoint from;
    // Whichever ends first cancels the other, so no receive is left pending on reply and from.
    // Index 0 is the receive, 1 the timer; five silent tries take about ten seconds.
    auto first = co_await (socket.async_receive_from(asio::buffer(reply), from, kNoThrow) || wait.async_wait(kNoThrow));
    if (first.index() != 0) continue;
    auto [ec, n] = std::get<0>(first);
    if (ec) continue;
    // A reply that arrives but cannot be decoded is no lost datagram, so it ends the attempts at
    // once.
    auto decoded = decodeUpstreamUDP({reply.data(), n}, node);
    if (!decoded) {
      out.problem = decoded.error().text();
      co_return;
    }
    out.payload.assign(decoded->rest.begin(), decoded->rest.end());
    // This port comes from the header inside the reply; from holds only the address of the relay.
    out.sourcePort = decoded->port;
    co_return;
  }
  out.problem = "no reply";
}

TEST(ShadowsocksPeer, CarriesTcpBothWaysAcrossChunkBoundariesWithEveryMethod) {
  auto& peers = ProxyPeers::shared();
  for (const char* method : kMethods) {
    auto server = peers.shadowsocks(method);
    // The skip leaves the whole test, so the remaining methods are not tried either.
    if (!server) GTEST_SKIP() << server.unavailable;
    // A Shadowsocks chunk carries at most 16383 bytes: 16383 fits in one, 16384 needs a second,
    // and 1 << 20 needs at least 65.
    EXPECT_EQ(echoThrough(nodeOf(server, NodeProtocol::Shadowsocks), peers.echo().port(), {1, 16383, 16384, 1 << 20}),
              "")
        << method << "\n"
        << peers.logTail("ss-server-" + std::string(method));
  }
}

TEST(ShadowsocksPeer, CarriesUdpWithEveryMethod) {
  auto& peers = ProxyPeers::shared();
  for (const char* method : kMethods) {
    auto server = peers.shadowsocks(method);
    if (!server) GTEST_SKIP() << server.unavailable;
    ProxyConfig node = nodeOf(server, NodeProtocol::Shadowsocks);
    Bytes payload = pattern(1200, 3);
    DatagramOutcome out;
    asio::ip::udp::endpoint relay(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server.endpoint.port));
    ASSERT_TRUE(testing::runAsync(
        [&]() -> asio::awaitable<void> { co_await datagramRoundTrip(relay, node, peers.echo().port(), payload, out); }));
    EXPECT_EQ(out.problem, "") << method;
    EXPECT_EQ(out.payload, payload) << method;
    // The reply must name the echo server as its source, not the relay.
    EXPECT_EQ(out.sourcePort, peers.echo().port()) << method;
  }
}

// The blocking stream that node tests use, on the same servers.
TEST(ShadowsocksPeer, SpeaksToTheBlockingStream) {
  auto& peers = ProxyPeers::shared();
  for (const char* method : {"aes-256-gcm", "xchacha20-ietf-poly1305"}) {
    auto server = peers.shadowsocks(method);
    if (!server) GTEST_SKIP() << server.unavailable;
    auto tcp = testing::TcpConn::dial(server.endpoint.port);
    ASSERT_NE(tcp, nullptr);
    auto conn = ssproxy::NewConn(std::move(tcp), *ssproxy::LookupMethod(method), server.endpoint.password);
    // Set once for the whole exchange, so a server that stops answering fails the test instead of
    // blocking it.
    ASSERT_TRUE(conn->setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20)).ok());
    Bytes data = pattern(40000, 9);
    // The target address must be the first thing in the stream; the payload follows it.
    ASSERT_TRUE(conn->write(loopbackTarget(peers.echo().port())).ok());
    // All 40000 bytes are written before any are read, so they have to fit in the buffers along
    // the way. A much larger payload would need both directions at once, as in echoThrough.
    ASSERT_TRUE(conn->write(data).ok());
    Bytes got(data.size());
    ASSERT_TRUE(readFull(*conn, got).ok()) << method;
    EXPECT_EQ(got, data) << method;
  }
}

struct SocksPeerCase {
  const char* name;
  // A function rather than a finished outcome, so each server is started only when a test reaches
  // its row.
  std::function<PeerOutcome(ProxyPeers&)> start;
  bool udp;  // microsocks refuses UDP ASSOCIATE
};

const SocksPeerCase kSocksPeers[] = {
    {"dante with login", [](ProxyPeers& p) { return p.danteWithLogin(); }, true},
    {"dante without login", [](ProxyPeers& p) { return p.danteWithoutLogin(); }, true},
    {"microsocks with login", [](ProxyPeers& p) { return p.microsocksWithLogin(); }, false},
    {"microsocks without login", [](ProxyPeers& p) { return p.microsocksWithoutLogin(); }, false},
};

TEST(SocksPeer, ConnectsThroughEveryServer) {
  auto& peers = ProxyPeers::shared();
  // Counts the servers that started: one that is unavailable is passed over, and the test is
  // skipped only when none ran.
  int ran = 0;
  for (const auto& c : kSocksPeers) {
    auto server = c.start(peers);
    if (!server) {
      std::cout << "skipped " << c.name << ": " << server.unavailable << "\n";
      continue;
    }
    ++ran;
    EXPECT_EQ(echoThrough(nodeOf(server, NodeProtocol::Socks5), peers.echo().port(), {1, 16384, 300000}), "")
        << c.name;
  }
  if (ran == 0) GTEST_SKIP() << "no SOCKS5 server could be started";
}

TEST(SocksPeer, RelaysUdpWhereTheServerOffersIt) {
  auto& peers = ProxyPeers::shared();
  int ran = 0;
  for (const auto& c : kSocksPeers) {
    auto server = c.start(peers);
    if (!server) continue;
    ++ran;
    ProxyConfig node = nodeOf(server, NodeProtocol::Socks5);
    const Bytes associate = {1, 0, 0, 0, 0, 0, 0};
    std::string requestError;
    bool refused = false;
    DatagramOutcome out;
    Bytes payload = pattern(500, 1);
    ASSERT_TRUE(testing::runAsync([&]() -> asio::awaitable<void> {
      auto control = co_await dialSocks(node);
      if (!control) {
        requestError = control.error().text();
        co_return;
      }
      auto bound = co_await socksRequest(**control, kSocksUdpAssociate, associate);
      if (!bound) {
        requestError = bound.error().text();
        // Tells a refusal sent by the server from a connection that failed.
        refused = isSocksReplyError(bound.error());
        co_return;
      }
      (*control)->clearDeadline();
      auto relay = resolveUDPRelay(**control, *bound);
      if (!relay) {
        requestError = relay.error().text();
        co_return;
      }
      // A SOCKS5 association lasts only as long as its TCP connection, so control has to stay
      // alive in this coroutine until the round trip is over.
      co_await datagramRoundTrip(*relay, node, peers.echo().port(), payload, out);
    }));
    if (c.udp) {
      EXPECT_EQ(requestError, "") << c.name;
      EXPECT_EQ(out.problem, "") << c.name;
      EXPECT_EQ(out.payload, payload) << c.name;
      EXPECT_EQ(out.sourcePort, peers.echo().port()) << c.name;
    } else {
      // Reply code 7 means the command is not supported. The coroutine has returned before any
      // datagram was sent.
      EXPECT_EQ(requestError, "SOCKS5 请求被拒绝，状态码 7") << c.name;
      EXPECT_TRUE(refused) << c.name;
    }
  }
  if (ran == 0) GTEST_SKIP() << "no SOCKS5 server could be started";
}

TEST(SocksPeer, RefusesAWrongPassword) {
  auto& peers = ProxyPeers::shared();
  int ran = 0;
  for (const auto& c : kSocksPeers) {
    auto server = c.start(peers);
    // A server without login has no password to refuse, so it does not count as run.
    if (!server || server.endpoint.username.empty()) continue;
    ++ran;
    ProxyConfig node = nodeOf(server, NodeProtocol::Socks5);
    // Only the password changes; the user name stays valid.
    node.password = "not-the-password";
    std::string error;
    ASSERT_TRUE(testing::runAsync([&]() -> asio::awaitable<void> {
      auto conn = co_await dialSocks(node);
      // The login is part of dialSocks, so no request is needed. Were the password accepted, error
      // would stay empty and the check below would fail.
      if (!conn) error = conn.error().text();
    }));
    EXPECT_EQ(error, "SOCKS5 账号或密码错误") << c.name;
  }
  if (ran == 0) GTEST_SKIP() << "no SOCKS5 server with login could be started";
}

}  // namespace
}  // namespace zundra
