// Datagrams handed to the engine as the SDK-style driver's send callback would, through real
// nodes (ss-server -u, dante with UDP ASSOCIATE, microsocks without it) to a UDP echo at
// 198.51.100.1 inside a private network namespace; the replies come back through the driver's
// reply queue with the peer's address.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "proxyhost/fake_driver.h"
#include "proxyhost/proxy_engine.h"
#include "support/eventually.h"
#include "support/peer_nodes.h"
#include "support/private_network_env.h"
#include "support/proxy_peers.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;
using testing::PeerOutcome;
using testing::ProxyPeers;
using testing::eventually;
using testing::nodeOf;
using Bytes = std::vector<uint8_t>;

const auto* const kPrivateNetwork = ::testing::AddGlobalTestEnvironment(new testing::PrivateNetworkEnvironment);

const uint8_t kTargetIp[4] = {198, 51, 100, 1};
constexpr int64_t kPid = 4242;
const char* const kNoUdp = "节点不支持 UDP 转发";

Bytes pattern(size_t n, uint8_t seed = 0) { return testing::patternBytes(n, seed); }

// Resident memory of this process, in KiB.
long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class UdpRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& noNetwork = testing::PrivateNetworkEnvironment::problem();
    ASSERT_EQ(noNetwork, "") << "the relay's destinations must not be loopback: it needs a private namespace";
    echo_ = std::make_unique<testing::EchoServer>(testing::kPrivateTargetIP);
    fixture_ = std::make_unique<testing::EngineFixture>();
    RelayTimings timings;
    timings.cleanupPeriod = 50ms;
    fixture_->engine.setRelayTimings(timings);
    ASSERT_TRUE(fixture_->engine.start().ok());
  }
  void TearDown() override {
    if (fixture_) fixture_->engine.close();
  }

  ProxyEngine& engine() { return fixture_->engine; }
  testing::FakeDriver& driver() { return *fixture_->driver; }
  UdpAssociationTable& udp() { return engine().relayContext().udp; }
  std::string echoFrom() const { return std::string(testing::kPrivateTargetIP) + ":" + std::to_string(echo_->port()); }

  bool send(uint64_t endpoint, const Bytes& payload, int64_t pid = kPid) {
    return driver().source().queueUDP(endpoint, pid, kTargetIp, static_cast<uint16_t>(echo_->port()), payload);
  }
  // Sends and waits for the n-th reply (counting from 1) to arrive.
  testing::FakeDriver::Reply exchange(uint64_t endpoint, const Bytes& payload) {
    const size_t before = driver().replyCount();
    EXPECT_TRUE(send(endpoint, payload));
    EXPECT_TRUE(eventually([&] { return driver().replyCount() > before; }))
        << "no reply; last error: " << engine().connectionState(kPid).lastError;
    auto all = driver().replies();
    return all.size() > before ? all[before] : testing::FakeDriver::Reply{};
  }
  std::string lastError() const { return fixture_->engine.connectionState(kPid).lastError; }

  std::unique_ptr<testing::EchoServer> echo_;
  std::unique_ptr<testing::EngineFixture> fixture_;
};

struct NodeCase {
  const char* name;
  PeerOutcome (*start)();
  size_t largest;  // the largest payload the node's framing leaves room for in 65507 bytes
};

const NodeCase kNodes[] = {
    {"ss chacha20-ietf-poly1305", [] { return ProxyPeers::shared().shadowsocks("chacha20-ietf-poly1305"); },
     65507 - 32 - 7 - 16},
    {"ss aes-128-gcm", [] { return ProxyPeers::shared().shadowsocks("aes-128-gcm"); }, 65507 - 16 - 7 - 16},
    {"dante with login", [] { return ProxyPeers::shared().danteWithLogin(); }, 65507 - 10},
    {"dante without login", [] { return ProxyPeers::shared().danteWithoutLogin(); }, 65507 - 10},
};

// Each node carries a 1-byte datagram and one of the largest size its framing allows; replies
// come from the peer; the payloads, not the framing, are counted; one endpoint keeps its
// association and another endpoint of the process gets its own.
TEST_F(UdpRelayTest, DatagramsGoThroughEachNodeAndRepliesComeFromThePeer) {
  for (const NodeCase& c : kNodes) {
    SCOPED_TRACE(c.name);
    PeerOutcome node = c.start();
    ASSERT_TRUE(node) << node.unavailable;
    engine().removeAssignment(kPid);
    ASSERT_TRUE(engine().addAssignment(kPid, 1, nodeOf(node)).ok());
    const int64_t madeBefore = udp().counters().associations.load();

    for (size_t size : {size_t{1}, c.largest, size_t{1200}}) {
      Bytes payload = pattern(size, static_cast<uint8_t>(size));
      auto reply = exchange(1, payload);
      EXPECT_EQ(reply.endpoint, 1u);
      EXPECT_EQ(reply.from, echoFrom());
      EXPECT_TRUE(reply.payload == payload) << "size " << size << " came back as " << reply.payload.size();
    }
    EXPECT_EQ(udp().counters().associations.load(), madeBefore + 1) << "one association per endpoint";
    auto second = exchange(2, pattern(10));
    EXPECT_EQ(second.endpoint, 2u);
    EXPECT_EQ(udp().counters().associations.load(), madeBefore + 2);
    EXPECT_EQ(udp().size(), 2u);

    const int64_t payloadBytes = 1 + static_cast<int64_t>(c.largest) + 1200 + 10;
    // A reply is counted once the driver has taken it.
    EXPECT_TRUE(eventually([&] { return engine().traffic(kPid).received == payloadBytes; }));
    TrafficTotals t = engine().traffic(kPid);
    EXPECT_EQ(t.sent, payloadBytes);
    EXPECT_EQ(t.received, payloadBytes);
    ConnectionState state = engine().connectionState(kPid);
    EXPECT_TRUE(state.established);
    EXPECT_EQ(state.lastError, "");
  }
  // The node's removal takes the process's associations with it.
  engine().removeAssignment(kPid);
  EXPECT_EQ(udp().size(), 0u);
}

// Nodes that do not carry UDP: a SOCKS5 node that refuses UDP ASSOCIATE is asked once and then
// known; an assignment made for a node without UDP sends nothing; a datagram of a process
// without a node is not even taken.
TEST_F(UdpRelayTest, NodesWithoutUdpRecordTheRefusalAndSendNothing) {
  PeerOutcome microsocks = ProxyPeers::shared().microsocksWithoutLogin();
  ASSERT_TRUE(microsocks) << microsocks.unavailable;
  EXPECT_FALSE(send(1, pattern(5))) << "no node yet";

  ASSERT_TRUE(engine().addAssignment(kPid, 1, nodeOf(microsocks)).ok());
  ASSERT_TRUE(send(1, pattern(5)));
  ASSERT_TRUE(eventually([&] { return !lastError().empty(); }));
  EXPECT_EQ(lastError(), "SOCKS5 请求被拒绝，状态码 7");
  EXPECT_TRUE(udp().isUDPUnsupported(nodeOf(microsocks)));
  // The next datagram, of any endpoint, fails at once without asking the node.
  const int64_t dropped = udp().counters().dropped.load();
  ASSERT_TRUE(send(2, pattern(5)));
  ASSERT_TRUE(eventually([&] { return udp().counters().dropped.load() > dropped; }));
  EXPECT_EQ(lastError(), kNoUdp);
  EXPECT_EQ(udp().counters().associations.load(), 0);

  PeerOutcome ss = ProxyPeers::shared().shadowsocks("chacha20-ietf-poly1305");
  ASSERT_TRUE(ss) << ss.unavailable;
  engine().removeAssignment(kPid);
  ASSERT_TRUE(engine().addAssignment(kPid, 2, nodeOf(ss)).ok());
  for (uint64_t endpoint : {3u, 4u}) ASSERT_TRUE(send(endpoint, pattern(5)));
  ASSERT_TRUE(eventually([&] { return lastError() == kNoUdp; }));
  EXPECT_EQ(udp().counters().sent.load(), 0);
  EXPECT_EQ(engine().traffic(kPid).sent, 0);
  // The same node again without the mark carries UDP.
  ASSERT_TRUE(engine().addAssignment(kPid, 1, nodeOf(ss)).ok());
  EXPECT_EQ(exchange(5, pattern(3)).from, echoFrom());
}

// A flood: the queue takes 1024 and drops the rest, saying so; nothing breaks, memory goes back
// to its level and the relay still answers.
TEST_F(UdpRelayTest, AFloodIsDroppedBeyondTheQueueAndLeavesNothingBehind) {
  PeerOutcome ss = ProxyPeers::shared().shadowsocks("chacha20-ietf-poly1305");
  ASSERT_TRUE(ss) << ss.unavailable;
  ASSERT_TRUE(engine().addAssignment(kPid, 1, nodeOf(ss)).ok());
  (void)exchange(1, pattern(8));
  const long before = residentKiB();

  int accepted = 0;
  for (int i = 0; i < 10000; ++i) accepted += send(1 + static_cast<uint64_t>(i % 4), pattern(1200, static_cast<uint8_t>(i))) ? 1 : 0;
  const int64_t refused = 10000 - accepted;
  EXPECT_GE(accepted, 1024);
  EXPECT_EQ(driver().source().droppedDatagrams(), refused);
  UdpRelayCounters& counters = udp().counters();
  ASSERT_TRUE(eventually([&] { return counters.sent.load() + counters.dropped.load() == accepted + 1; }));
  EXPECT_EQ(counters.dropped.load(), 0);

  auto reply = exchange(9, pattern(20));
  EXPECT_EQ(reply.from, echoFrom());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // both sanitizers hold freed memory back
  EXPECT_LT(residentKiB() - before, 16 * 1024) << "KiB kept after the flood";
#else
  (void)before;
#endif
}

// An association idle for the idle time is closed by the cleanup; the next datagram makes a new
// one, a new UDP ASSOCIATE for a SOCKS5 node. The idle time counts from the reply's arrival,
// however long handing it on takes while the clock moves.
TEST_F(UdpRelayTest, AnIdleAssociationIsClosedAndTheNextDatagramMakesANewOne) {
  PeerOutcome dante = ProxyPeers::shared().danteWithoutLogin();
  ASSERT_TRUE(dante) << dante.unavailable;
  ASSERT_TRUE(engine().addAssignment(kPid, 1, nodeOf(dante)).ok());
  driver().slowReplyHandOff(300ms);
  EXPECT_EQ(exchange(1, pattern(4)).from, echoFrom());
  ASSERT_EQ(udp().size(), 1u);

  fixture_->advance(61s);
  ASSERT_TRUE(eventually([&] { return udp().size() == 0; }));
  driver().slowReplyHandOff(0ms);

  EXPECT_EQ(exchange(1, pattern(4)).from, echoFrom());
  EXPECT_EQ(udp().counters().associations.load(), 2);
}

}  // namespace
}  // namespace zundra
