// Redirected connections through the engine's listener and real nodes (ss-server, dante) to a
// target at 198.51.100.1, inside a private network namespace: a destination that is neither
// loopback nor private, as the relay only takes those, yet still on this machine.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "proxyhost/fake_driver.h"
#include "proxyhost/proxy_engine.h"
#include "support/child_process.h"
#include "support/private_network_env.h"
#include "support/eventually.h"
#include "support/open_file_limit.h"
#include "support/peer_nodes.h"
#include "support/proxy_peers.h"
#include "support/tcp_conn.h"
#include "support/temp_dir.h"
#include "upstream/host_lookup.h"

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

// A server on a thread of its own: its loop runs the coroutine the subclass starts.
class ServerThread {
 public:
  ~ServerThread() { stop(); }
  int port() const { return acceptor_.local_endpoint().port(); }

 protected:
  explicit ServerThread(const asio::ip::address_v4& at) : acceptor_(io_, {at, 0}) {}
  void run(asio::awaitable<void> serve) {
    asio::co_spawn(io_, std::move(serve), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Before a subclass's own members go.
  void stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Answers every connection with "bye" and hangs up.
class ByeServer : public ServerThread {
 public:
  ByeServer() : ServerThread(asio::ip::make_address_v4(testing::kPrivateTargetIP)) { run(serve()); }

 private:
  asio::awaitable<void> serve() {
    static const char kBye[] = {'b', 'y', 'e'};
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await asio::async_write(s, asio::buffer(kBye), asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
};

// A SOCKS5 node that takes the greeting and answers it only once released, then grants any
// CONNECT and keeps the connection; it counts the requests it got, so a dial that went on after
// the node was replaced shows.
class HeldNode : public ServerThread {
 public:
  HeldNode() : ServerThread(asio::ip::address_v4::loopback()) { run(serve()); }
  ~HeldNode() { stop(); }
  bool greeted() const { return greeted_.load(); }
  int requests() const { return requests_.load(); }
  void release() {
    asio::post(io_, [this] {
      released_ = true;
      gate_.cancel();
    });
  }

 private:
  asio::awaitable<void> serve() {
    constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
    auto [ec, s] = co_await acceptor_.async_accept(kNoThrow);
    if (ec) co_return;
    std::array<uint8_t, 3> greeting{};  // 05 01 00: no login offered
    if (std::get<0>(co_await asio::async_read(s, asio::buffer(greeting), kNoThrow))) co_return;
    greeted_ = true;
    if (!released_) co_await gate_.async_wait(kNoThrow);
    static const uint8_t kNoLogin[] = {5, 0};
    co_await asio::async_write(s, asio::buffer(kNoLogin), kNoThrow);
    std::array<uint8_t, 10> request{};  // CONNECT to an IPv4 target
    if (std::get<0>(co_await asio::async_read(s, asio::buffer(request), kNoThrow))) co_return;
    ++requests_;
    static const uint8_t kGranted[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    co_await asio::async_write(s, asio::buffer(kGranted), kNoThrow);
    std::array<uint8_t, 512> rest{};
    while (!std::get<0>(co_await s.async_read_some(asio::buffer(rest), kNoThrow))) {
    }
  }
  asio::steady_timer gate_{io_, asio::steady_timer::time_point::max()};
  bool released_ = false;  // on the node's thread
  std::atomic<bool> greeted_{false};
  std::atomic<int> requests_{0};
};

// An echo target in a process of its own, so that the descriptors this test process runs short
// of are the relay's alone.
class EchoProcess {
 public:
  EchoProcess() {
    static const char kScript[] = R"(
import asyncio, sys
async def echo(r, w):
    while data := await r.read(65536):
        w.write(data)
        await w.drain()
    w.close()
async def main():
    server = await asyncio.start_server(echo, sys.argv[1], 0, backlog=1024)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()
asyncio.run(main())
)";
    child_ = testing::ChildProcess::start("/usr/bin/python3", {"-c", kScript, testing::kPrivateTargetIP});
    if (auto line = child_ ? child_->readLine() : std::nullopt) port_ = std::atoi(line->c_str());
  }
  ~EchoProcess() {
    if (!child_) return;
    child_->kill();
    child_->wait();
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<testing::ChildProcess> child_;
  int port_ = 0;
};

// The descriptor limit that leaves this process exactly `spare` descriptors free.
rlim_t limitLeaving(int spare) {
  rlim_t limit = 0;
  for (int free = 0;; ++limit) {
    if (::fcntl(static_cast<int>(limit), F_GETFD) != -1) continue;
    if (free == spare) return limit;
    ++free;
  }
}

// This process's standard error goes to a file while it lives.
class CapturedErrors {
 public:
  explicit CapturedErrors(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedErrors() { restore(); }
  // Standard error back where it was, and what was written meanwhile.
  std::string restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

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

// A node change or removal while the relay is still dialling the old node: the connection is
// closed, and no request reaches the old node.
TEST_F(TcpRelayTest, AConnectionDialledThroughAReplacedNodeIsClosed) {
  ProxyEngine& engine = startEngine();
  struct Case {
    const char* what;
    bool remove;
  };
  const Case cases[] = {{"node changed during the dial", false}, {"assignment removed during the dial", true}};
  for (const Case& c : cases) {
    HeldNode held;
    ProxyConfig old;
    old.host = "127.0.0.1";
    old.port = held.port();
    ASSERT_TRUE(engine.addAssignment(kPid, 0, old).ok()) << c.what;
    auto conn = redirected(engine, echo_->port());
    ASSERT_TRUE(eventually([&] { return held.greeted(); })) << c.what;
    if (c.remove) {
      engine.removeAssignment(kPid);
    } else {
      ProxyConfig next = old;
      next.port = testing::freeLoopbackPort();
      ASSERT_TRUE(engine.addAssignment(kPid, 0, next).ok()) << c.what;
    }
    held.release();
    (void)conn->setDeadline(std::chrono::steady_clock::now() + 10s);
    EXPECT_EQ(readToEnd(*conn), "EOF") << c.what;
    EXPECT_EQ(held.requests(), 0) << c.what;
    EXPECT_TRUE(eventually([&] { return engine.relayContext().relays.count(kPid) == 0; })) << c.what;
  }
}

// A node given by a name whose lookup does not come back: the engine's close keeps its bound, and
// the lookup's late end touches nothing that went with the engine (run under ASan too).
TEST_F(TcpRelayTest, CloseDoesNotWaitForAStalledNameLookup) {
  struct Stall {
    std::atomic<bool> entered{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  auto stall = std::make_shared<Stall>();
  std::weak_ptr<Stall> watch = stall;
  (void)replaceHostResolver([stall](const std::string&) -> Result<std::vector<asio::ip::address>> {
    stall->entered = true;
    stall->released.wait();
    return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
  });
  ProxyEngine& engine = startEngine();
  ProxyConfig named;
  named.host = "slow-node.test";
  named.port = 1080;
  ASSERT_TRUE(engine.addAssignment(kPid, 0, named).ok());
  auto conn = redirected(engine, echo_->port());
  const bool entered = eventually([&] { return stall->entered.load(); });
  auto closing = std::async(std::launch::async, [&] { engine.close(); });
  const auto closed = closing.wait_for(3s);
  (void)replaceHostResolver({});
  stall->release.set_value();
  stall.reset();
  closing.wait();
  EXPECT_TRUE(entered) << "the node's name was not looked up";
  EXPECT_EQ(closed, std::future_status::ready) << "the close waited for the lookup";
  // The lookup's thread lets go of what it held once it has seen that nobody waits.
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

// More streams than descriptors, one after the other: each one is relayed or closed at once,
// none waits unanswered, and the shortage is written once. With an even number of descriptors
// left the last ones go to relays and the accept runs short; with an odd one the dial does.
TEST_F(TcpRelayTest, StreamsBeyondTheDescriptorLimitAreClosedNotLeftWaiting) {
  auto node = ProxyPeers::shared().shadowsocks("aes-256-gcm");
  if (!node) GTEST_SKIP() << node.unavailable;
  EchoProcess target;
  ASSERT_NE(target.port(), 0) << "no echo target";
  struct Case {
    const char* what;
    int spare;
    const char* line;
  };
  const Case cases[] = {
      {"accept runs short", 12, "描述符已用尽，无法接收的连接已被关闭"},
      {"dial runs short", 13, "描述符已用尽，连接节点失败，连接已关闭"},
  };
  constexpr int kStreams = 40;
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProxyEngine& engine = startEngine();
    ASSERT_TRUE(engine.addAssignment(kPid, 0, nodeOf(node)).ok());
    // Every stream's own socket and record are made while descriptors are plenty.
    std::vector<std::unique_ptr<TcpConn>> streams;
    for (int i = 0; i < kStreams; ++i) {
      auto conn = TcpConn::bound();
      ASSERT_NE(conn, nullptr);
      const auto local = static_cast<uint16_t>(conn->localPort());
      ASSERT_NE(fixture_->driver->tcpConnectRequest(local, kPid, local, kTargetIp,
                                                    static_cast<uint16_t>(target.port())).redirectPort, 0);
      streams.push_back(std::move(conn));
    }
    const uint16_t listener = fixture_->driver->source().listenerPort();
    int relayed = 0, closed = 0, hung = 0;
    std::string errors;
    {
      CapturedErrors captured(dir.file("stderr.txt"));
      {
        testing::LoweredOpenFileLimit scarce(limitLeaving(c.spare));
        for (auto& conn : streams) {
          ASSERT_TRUE(conn->connectTo(listener));
          (void)conn->setDeadline(std::chrono::steady_clock::now() + 10s);
          const uint8_t ping[] = {'p'};
          std::array<uint8_t, 1> back{};
          auto wrote = conn->write(ping);
          auto got = wrote ? conn->read(back) : Result<size_t>(wrote.error());
          if (got && back[0] == 'p') {
            ++relayed;
          } else if (!got && got.error().is(ErrorKind::Timeout)) {
            ++hung;
            break;
          } else {
            ++closed;
          }
        }
      }
      errors = captured.restore();
    }
    EXPECT_EQ(hung, 0) << "relayed " << relayed << ", closed " << closed;
    EXPECT_GT(relayed, 0);
    EXPECT_EQ(relayed + closed, kStreams);
    EXPECT_EQ(countOf(errors, c.line), 1) << errors;
    streams.clear();
    fixture_->engine.close();
  }
}

}  // namespace
}  // namespace zundra
