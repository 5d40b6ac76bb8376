// Redirected connections through the engine's listener and real nodes (ss-server, dante) to a
// target at 198.51.100.1, inside a private network namespace: a destination that is neither
// loopback nor private, as the relay only takes those, yet still on this machine.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <thread>

#include "proxyhost/fake_driver.h"
#include "proxyhost/proxy_engine.h"
#include "support/private_network_env.h"
#include "support/eventually.h"
#include "support/peer_nodes.h"
#include "support/proxy_peers.h"
#include "support/tcp_conn.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;
using testing::PeerOutcome;
using testing::ProxyPeers;
using testing::TcpConn;
using testing::eventually;
using testing::nodeOf;
using Bytes = std::vector<uint8_t>;

const auto* const kPrivateNetwork = ::testing::AddGlobalTestEnvironment(new testing::PrivateNetworkEnvironment);

const uint8_t kTargetIp[4] = {198, 51, 100, 1};
constexpr int64_t kPid = 4242;

Bytes pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed + (i >> 8));
  return b;
}

// Reads until `n` bytes came or the stream ended; the error is "" when all came.
std::pair<Bytes, std::string> readBytes(TcpConn& conn, size_t n) {
  Bytes got(n);
  auto s = readFull(conn, got);
  return {got, s.ok() ? "" : s.text()};
}

// Reads what is left until the end of data; returns the error that ended it.
std::string readToEnd(TcpConn& conn, Bytes* rest = nullptr) {
  std::array<uint8_t, 4096> buf;
  for (;;) {
    auto n = conn.read(buf);
    if (!n) return n.error().text();
    if (rest != nullptr) rest->insert(rest->end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
}

// Answers every connection with "bye" and hangs up.
class ByeServer {
 public:
  ByeServer() {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4(testing::kPrivateTargetIP), 0});
    acceptor_.listen();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ByeServer() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> serve() {
    static const char kBye[] = {'b', 'y', 'e'};
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await asio::async_write(s, asio::buffer(kBye), asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

class TcpRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& noNetwork = testing::PrivateNetworkEnvironment::problem();
    if (!noNetwork.empty()) GTEST_SKIP() << noNetwork;
    echo_ = std::make_unique<testing::EchoServer>(testing::kPrivateTargetIP);
  }
  void TearDown() override {
    if (fixture_) fixture_->engine.close();
  }

  ProxyEngine& startEngine(RelayTimings timings = {}) {
    fixture_ = std::make_unique<testing::EngineFixture>();
    timings.cleanupPeriod = 50ms;
    fixture_->engine.setRelayTimings(timings);
    EXPECT_TRUE(fixture_->engine.start().ok());
    return fixture_->engine;
  }

  // A process connection to `port` on the target, redirected as the driver would: the record
  // is made for its local port, then it connects to the listener.
  std::unique_ptr<TcpConn> redirected(ProxyEngine&, int port, int64_t pid = kPid) {
    auto conn = TcpConn::bound();
    EXPECT_NE(conn, nullptr);
    const auto local = static_cast<uint16_t>(conn->localPort());
    TcpVerdict v = fixture_->driver->tcpConnectRequest(local, pid, local, kTargetIp, static_cast<uint16_t>(port));
    EXPECT_NE(v.redirectPort, 0);
    EXPECT_TRUE(conn->connectTo(v.redirectPort));
    (void)conn->setDeadline(std::chrono::steady_clock::now() + 60s);
    return conn;
  }

  std::unique_ptr<testing::EngineFixture> fixture_;
  std::unique_ptr<testing::EchoServer> echo_;
};

struct NodeCase {
  const char* name;
  PeerOutcome (*start)(ProxyPeers&);
};
const NodeCase kNodes[] = {
    {"ss aes-256-gcm", [](ProxyPeers& p) { return p.shadowsocks("aes-256-gcm"); }},
    {"ss chacha20-ietf-poly1305", [](ProxyPeers& p) { return p.shadowsocks("chacha20-ietf-poly1305"); }},
    {"dante with login", [](ProxyPeers& p) { return p.danteWithLogin(); }},
    {"dante without login", [](ProxyPeers& p) { return p.danteWithoutLogin(); }},
};

TEST_F(TcpRelayTest, CarriesBytesBothWaysAndCountsThem) {
  auto& peers = ProxyPeers::shared();
  RelayTimings timings;
  timings.secondHalfLimit = 3s;  // a stream never passes the process's end on (see below)
  ProxyEngine& engine = startEngine(timings);
  int64_t pid = kPid;
  for (const auto& node : kNodes) {
    auto server = node.start(peers);
    if (!server) {
      std::cout << "skipped " << node.name << ": " << server.unavailable << "\n";
      continue;
    }
    ++pid;
    ASSERT_TRUE(engine.addAssignment(pid, 0, nodeOf(server)).ok());
    // Two connections of the process, interleaved: they relay independently.
    auto first = redirected(engine, echo_->port(), pid);
    auto second = redirected(engine, echo_->port(), pid);
    Bytes a = pattern(100000, 1), b = pattern(70000, 2);
    ASSERT_TRUE(first->write(a).ok()) << node.name;
    ASSERT_TRUE(second->write(b).ok()) << node.name;
    auto [gotB, errB] = readBytes(*second, b.size());
    auto [gotA, errA] = readBytes(*first, a.size());
    EXPECT_EQ(errA + errB, "") << node.name;
    EXPECT_EQ(gotA, a) << node.name;
    EXPECT_EQ(gotB, b) << node.name;
    EXPECT_EQ(engine.relayContext().relays.count(pid), 2u) << node.name;

    const int64_t total = static_cast<int64_t>(a.size() + b.size());
    EXPECT_TRUE(eventually([&] {
      auto t = engine.traffic(pid);
      return t.sent == total && t.received == total;
    })) << node.name << " sent " << engine.traffic(pid).sent << " received " << engine.traffic(pid).received;
    auto state = engine.connectionState(pid);
    EXPECT_TRUE(state.established) << node.name;
    EXPECT_EQ(state.lastError, "") << node.name;

    first.reset();
    second.reset();
    EXPECT_TRUE(eventually([&] { return engine.relayContext().relays.count(pid) == 0; })) << node.name;
  }
}

TEST_F(TcpRelayTest, AnswersTheConnectCallback) {
  ProxyEngine& engine = startEngine();
  auto server = ProxyPeers::shared().danteWithoutLogin();
  if (!server) GTEST_SKIP() << server.unavailable;
  ASSERT_TRUE(engine.addAssignment(kPid, 0, nodeOf(server)).ok());
  const uint8_t loopback[4] = {127, 0, 0, 1};
  const uint8_t lan[4] = {192, 168, 1, 1};
  struct Case {
    const char* what;
    int64_t pid;
    const uint8_t* ip;
    uint16_t port;
    bool redirect;
    bool block;
  };
  const Case cases[] = {
      {"assigned process, public destination", kPid, kTargetIp, 443, true, false},
      {"DNS goes directly", kPid, kTargetIp, 53, false, false},
      {"loopback goes directly", kPid, loopback, 443, false, false},
      {"private goes directly", kPid, lan, 443, false, false},
      {"unassigned process while blocking", kPid + 1, kTargetIp, 443, false, true},
  };
  for (const auto& c : cases) {
    TcpVerdict v = fixture_->driver->tcpConnectRequest(7, c.pid, 50000, {c.ip, 4}, c.port);
    EXPECT_EQ(v.redirectPort != 0, c.redirect) << c.what;
    EXPECT_EQ(v.block, c.block) << c.what;
    if (c.redirect) {
      EXPECT_EQ(v.redirectPort, fixture_->driver->source().listenerPort()) << c.what;
    }
  }
  ASSERT_TRUE(engine.setPolicy({}, false).ok());
  TcpVerdict open = fixture_->driver->tcpConnectRequest(8, kPid + 1, 50001, kTargetIp, 443);
  EXPECT_EQ(open.redirectPort, 0);
  EXPECT_FALSE(open.block);
}

TEST_F(TcpRelayTest, ClosesConnectionsWithoutARecord) {
  startEngine();
  auto stray = TcpConn::dial(fixture_->driver->source().listenerPort());
  ASSERT_NE(stray, nullptr);
  (void)stray->setDeadline(std::chrono::steady_clock::now() + 20s);
  EXPECT_EQ(readToEnd(*stray), "EOF");
}

TEST_F(TcpRelayTest, DropsRecordsNobodyClaims) {
  ProxyEngine& engine = startEngine();
  auto server = ProxyPeers::shared().danteWithoutLogin();
  if (!server) GTEST_SKIP() << server.unavailable;
  ASSERT_TRUE(engine.addAssignment(kPid, 0, nodeOf(server)).ok());

  auto late = TcpConn::bound();
  const auto port = static_cast<uint16_t>(late->localPort());
  ASSERT_NE(fixture_->driver->tcpConnectRequest(port, kPid, port, kTargetIp, static_cast<uint16_t>(echo_->port())).redirectPort, 0);
  // 14 s on: the record stays through several cleanups.
  fixture_->advance(14s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fixture_->driver->source().pendingRecords(), 1u);
  // Past 15 s: the next cleanup takes it, and the connection that comes for it is closed.
  fixture_->advance(2s);
  EXPECT_TRUE(eventually([&] { return fixture_->driver->source().pendingRecords() == 0; }));
  ASSERT_TRUE(late->connectTo(fixture_->driver->source().listenerPort()));
  (void)late->setDeadline(std::chrono::steady_clock::now() + 20s);
  EXPECT_EQ(readToEnd(*late), "EOF");

  // A record whose endpoint the driver reports closed goes at once.
  ASSERT_NE(fixture_->driver->tcpConnectRequest(99, kPid, 50002, kTargetIp, 443).redirectPort, 0);
  fixture_->driver->tcpClosed(99);
  EXPECT_TRUE(eventually([&] { return fixture_->driver->source().pendingRecords() == 0; }));
}

// The target says "bye" and hangs up first: its end reaches the process as end of data.
TEST_F(TcpRelayTest, PassesTheNodesEndOfDataToTheProcess) {
  ProxyEngine& engine = startEngine();
  ByeServer bye;
  auto& peers = ProxyPeers::shared();
  int64_t pid = kPid;
  for (const auto& node : kNodes) {
    auto server = node.start(peers);
    if (!server) continue;
    ++pid;
    ASSERT_TRUE(engine.addAssignment(pid, 0, nodeOf(server)).ok());
    auto conn = redirected(engine, bye.port(), pid);
    ASSERT_TRUE(conn->write(Bytes{'h', 'i'}).ok());  // a Shadowsocks node connects on data
    Bytes got;
    EXPECT_EQ(readToEnd(*conn, &got), "EOF") << node.name;
    EXPECT_EQ(got, (Bytes{'b', 'y', 'e'})) << node.name;
    conn.reset();  // with both ends done the relay is over
    EXPECT_TRUE(eventually([&] { return engine.relayContext().relays.count(pid) == 0; })) << node.name;
  }
}

TEST_F(TcpRelayTest, HalfClosesSocksNodesButNotStreams) {
  RelayTimings timings;
  timings.secondHalfLimit = 2s;
  ProxyEngine& engine = startEngine(timings);
  auto& peers = ProxyPeers::shared();

  // SOCKS5: the process's end of data reaches the target, whose own end comes back.
  if (auto socks = peers.danteWithoutLogin()) {
    ASSERT_TRUE(engine.addAssignment(kPid, 0, nodeOf(socks)).ok());
    auto conn = redirected(engine, echo_->port(), kPid);
    const int endsBefore = echo_->endsSeen();
    ASSERT_TRUE(conn->write(Bytes{'a', 'b', 'c'}).ok());
    conn->shutdownSend();
    Bytes echoed;
    EXPECT_EQ(readToEnd(*conn, &echoed), "EOF");
    EXPECT_EQ(echoed, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(echo_->endsSeen(), endsBefore + 1);
    EXPECT_TRUE(eventually([&] { return engine.relayContext().relays.count(kPid) == 0; }));
  }

  // Shadowsocks: the stream cannot pass an end of data; the relay still ends after the limit.
  auto ss = peers.shadowsocks("aes-256-gcm");
  if (!ss) GTEST_SKIP() << ss.unavailable;
  ASSERT_TRUE(engine.addAssignment(kPid + 1, 0, nodeOf(ss)).ok());
  auto conn = redirected(engine, echo_->port(), kPid + 1);
  ASSERT_TRUE(conn->write(Bytes{'x', 'y', 'z'}).ok());
  auto [got, err] = readBytes(*conn, 3);
  ASSERT_EQ(err, "");
  const int endsBefore = echo_->endsSeen();
  const auto halfClosed = std::chrono::steady_clock::now();
  conn->shutdownSend();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(echo_->endsSeen(), endsBefore) << "the target saw an end of data through a stream";
  EXPECT_EQ(readToEnd(*conn), "EOF");
  EXPECT_GE(std::chrono::steady_clock::now() - halfClosed, 1900ms);
  EXPECT_TRUE(eventually([&] { return engine.relayContext().relays.count(kPid + 1) == 0; }));
}

TEST_F(TcpRelayTest, NodeChangeEndsLiveRelaysAndKeepsTotals) {
  ProxyEngine& engine = startEngine();
  auto& peers = ProxyPeers::shared();
  auto first = peers.shadowsocks("aes-256-gcm");
  auto second = peers.shadowsocks("chacha20-ietf-poly1305");
  if (!first || !second) GTEST_SKIP() << first.unavailable << second.unavailable;
  ASSERT_TRUE(engine.addAssignment(kPid, 0, nodeOf(first)).ok());
  auto conn = redirected(engine, echo_->port());
  Bytes data = pattern(1000);
  ASSERT_TRUE(conn->write(data).ok());
  ASSERT_EQ(readBytes(*conn, data.size()).second, "");
  ASSERT_TRUE(eventually([&] { return engine.traffic(kPid).received == 1000 && engine.traffic(kPid).sent == 1000; }));

  ASSERT_TRUE(engine.addAssignment(kPid, 0, nodeOf(second)).ok());
  EXPECT_NE(readToEnd(*conn), "");  // closed under the process
  EXPECT_EQ(engine.traffic(kPid).sent, 1000);
  EXPECT_EQ(engine.traffic(kPid).received, 1000);

  // The same node again changes nothing; the next connection goes through the new node.
  ASSERT_TRUE(engine.addAssignment(kPid, 0, nodeOf(second)).ok());
  auto next = redirected(engine, echo_->port());
  ASSERT_TRUE(next->write(data).ok());
  EXPECT_EQ(readBytes(*next, data.size()).second, "");
  EXPECT_TRUE(eventually([&] { return engine.traffic(kPid).received == 2000; }));
}

TEST_F(TcpRelayTest, RecordsWhyTheNodeFailed) {
  ProxyEngine& engine = startEngine();
  const int closedPort = testing::freeLoopbackPort();
  ProxyConfig dead;
  dead.host = "127.0.0.1";
  dead.port = closedPort;
  ASSERT_TRUE(engine.addAssignment(kPid, 0, dead).ok());
  auto conn = redirected(engine, echo_->port());
  EXPECT_EQ(readToEnd(*conn), "EOF");
  EXPECT_TRUE(eventually([&] { return !engine.connectionState(kPid).lastError.empty(); }));
  auto state = engine.connectionState(kPid);
  EXPECT_FALSE(state.established);
  EXPECT_EQ(state.lastError,
            "连接 SOCKS5 节点失败: connect 127.0.0.1:" + std::to_string(closedPort) + ": connection refused");
}

}  // namespace
}  // namespace zundra
