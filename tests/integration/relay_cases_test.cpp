// One table of relay cases that every interception driver must pass: a bypassed destination,
// a process without a node (cut off, or let through when blocking is off), an assigned
// process, and a connection given up before the relay accepted it. Each driver joins through
// a fixture that makes a process's connection the way that driver intercepts it. It runs in a
// private network namespace, where the target 198.51.100.1 is neither loopback nor private
// and still this machine.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <thread>

#include "proxyhost/fake_driver.h"
#include "proxyhost/proxy_engine.h"
#include "support/private_network_env.h"
#include "support/eventually.h"
#include "support/proxy_peers.h"
#include "support/tcp_conn.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;
using testing::TcpConn;
using testing::eventually;
using Bytes = std::vector<uint8_t>;

const auto* const kPrivateNetwork = ::testing::AddGlobalTestEnvironment(new testing::PrivateNetworkEnvironment);

std::array<uint8_t, 4> ipv4Bytes(const char* text) {
  std::array<uint8_t, 4> out{};
  (void)::inet_pton(AF_INET, text, out.data());
  return out;
}

// The SDK-style test driver: the test makes the connect callback's call itself, then connects
// where the verdict says (the listener, the destination itself, or nowhere).
class SdkStyleDriverFixture {
 public:
  ProxyEngine::DriverFactory factory() {
    return [this](InterceptionEvents& events) {
      auto d = std::make_unique<testing::FakeDriver>(events);
      driver_ = d.get();
      return d;
    };
  }

  // A connection of the process to ip:port as intercepted; an error of kind Refused when the
  // driver refused it.
  Result<std::unique_ptr<TcpConn>> connect(int64_t pid, const char* ip, uint16_t port) {
    auto conn = TcpConn::bound();
    if (!conn) return Error("no socket");
    const auto local = static_cast<uint16_t>(conn->localPort());
    TcpVerdict v = driver_->tcpConnectRequest(local, pid, local, ipv4Bytes(ip), port);
    if (v.block) return Error("connection refused", ErrorKind::Refused);
    const bool connected = v.redirectPort != 0 ? conn->connectTo(v.redirectPort) : conn->connectTo(ip, port);
    if (!connected) return Error("connect failed");
    return conn;
  }

  // The process connects and closes at once; the driver reports the endpoint closed.
  void connectAndGiveUp(int64_t pid, const char* ip, uint16_t port) {
    auto conn = TcpConn::bound();
    ASSERT_NE(conn, nullptr);
    const auto local = static_cast<uint16_t>(conn->localPort());
    TcpVerdict v = driver_->tcpConnectRequest(local, pid, local, ipv4Bytes(ip), port);
    ASSERT_NE(v.redirectPort, 0);
    ASSERT_TRUE(conn->connectTo(v.redirectPort));
    conn.reset();
    driver_->tcpClosed(local);
  }

 private:
  testing::FakeDriver* driver_ = nullptr;
};

enum class Outcome { Relayed, Direct, Refused, GivenUp };

struct RelayCase {
  const char* what;
  bool assigned;
  bool blockUnassigned;
  const char* ip;
  bool targetOnLoopback;  // the echo on 127.0.0.1 instead of the one on the target address
  Outcome outcome;
};

const RelayCase kCases[] = {
    {"bypassed destination of an assigned process", true, true, "127.0.0.1", true, Outcome::Direct},
    {"unassigned process while blocking", false, true, testing::kPrivateTargetIP, false, Outcome::Refused},
    {"unassigned process without blocking", false, false, testing::kPrivateTargetIP, false, Outcome::Direct},
    {"assigned process", true, true, testing::kPrivateTargetIP, false, Outcome::Relayed},
    {"connection closed before accept", true, true, testing::kPrivateTargetIP, false, Outcome::GivenUp},
};

template <typename DriverFixture>
class RelayCases : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& noNetwork = testing::PrivateNetworkEnvironment::problem();
    if (!noNetwork.empty()) {
      GTEST_FAIL() << "no private network namespace: " << noNetwork;
    }
    node_ = testing::ProxyPeers::shared().danteWithoutLogin();
    if (!node_) {
      GTEST_FAIL() << "no SOCKS5 peer: " << node_.unavailable;
    }
    target_ = std::make_unique<testing::EchoServer>(testing::kPrivateTargetIP);
    loopbackTarget_ = std::make_unique<testing::EchoServer>("127.0.0.1");
  }

  ProxyConfig node() const {
    ProxyConfig c;
    c.host = node_.endpoint.host;
    c.port = node_.endpoint.port;
    return c;
  }

  DriverFixture driver_;
  testing::PeerOutcome node_;
  std::unique_ptr<testing::EchoServer> target_;
  std::unique_ptr<testing::EchoServer> loopbackTarget_;
};

using Drivers = ::testing::Types<SdkStyleDriverFixture>;
TYPED_TEST_SUITE(RelayCases, Drivers);

TYPED_TEST(RelayCases, EachCaseEndsAsItShould) {
  int64_t pid = 5000;
  for (const RelayCase& c : kCases) {
    SCOPED_TRACE(c.what);
    ++pid;
    ProxyEngine engine(this->driver_.factory());
    RelayTimings timings;
    timings.cleanupPeriod = 50ms;
    timings.secondHalfLimit = 2s;
    engine.setRelayTimings(timings);
    ASSERT_TRUE(engine.start().ok());
    ASSERT_TRUE(engine.setPolicy({"emulator"}, c.blockUnassigned).ok());
    if (c.assigned) {
      ASSERT_TRUE(engine.addAssignment(pid, 0, this->node()).ok());
    }
    const auto port = static_cast<uint16_t>(c.targetOnLoopback ? this->loopbackTarget_->port() : this->target_->port());
    RelayRegistry& relays = engine.relayContext().relays;

    if (c.outcome == Outcome::GivenUp) {
      this->driver_.connectAndGiveUp(pid, c.ip, port);
      EXPECT_TRUE(eventually([&] { return relays.count(pid) == 0; }));
      std::this_thread::sleep_for(200ms);  // a relay that was still dialling has had its chance
      EXPECT_EQ(relays.count(pid), 0u);
      EXPECT_EQ(engine.traffic(pid).sent, 0);
      EXPECT_EQ(engine.traffic(pid).received, 0);
      engine.close();
      continue;
    }

    auto conn = this->driver_.connect(pid, c.ip, port);
    if (c.outcome == Outcome::Refused) {
      ASSERT_FALSE(conn.ok());
      EXPECT_TRUE(conn.error().is(ErrorKind::Refused)) << conn.error().text();
      engine.close();
      continue;
    }
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    (void)(*conn)->setDeadline(std::chrono::steady_clock::now() + 20s);
    const Bytes hello{'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE((*conn)->write(hello).ok());
    Bytes back(hello.size());
    ASSERT_TRUE(readFull(**conn, back).ok());
    EXPECT_EQ(back, hello);

    if (c.outcome == Outcome::Relayed) {
      EXPECT_EQ(relays.count(pid), 1u);
      EXPECT_TRUE(eventually([&] { return engine.traffic(pid).sent == 5 && engine.traffic(pid).received == 5; }));
      EXPECT_TRUE(engine.connectionState(pid).established);
      conn->reset();
      EXPECT_TRUE(eventually([&] { return relays.count(pid) == 0; }));
    } else {
      EXPECT_EQ(relays.count(pid), 0u);
      EXPECT_EQ(engine.traffic(pid).sent, 0);
      EXPECT_EQ(engine.traffic(pid).received, 0);
    }
    engine.close();
  }
}

}  // namespace
}  // namespace zundra
