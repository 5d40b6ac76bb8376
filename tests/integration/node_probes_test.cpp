// Node tests against real nodes (dante, microsocks, ss-server) inside a private network
// namespace of the test's own, where the probes' public targets (1.1.1.1, TCP 80 and UDP 53)
// are loopback responders: health, latency, UDP capability and region of each kind of node.

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <thread>

#include "service/host_region.h"
#include "service/node_health.h"
#include "service/udp_probe.h"
#include "support/probe_targets.h"
#include "support/proxy_peers.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::PeerOutcome;
using testing::ProxyPeers;

// Drives the node test, its separate probes and the region lookup against proxy servers and
// sockets on loopback. The environment enters the network with its probe targets, then installs
// the hosts file, and leaves the first problem here, or an empty string; each test checks that
// before anything else. A started peer becomes a node record through nodeOf, and expectTested runs
// the record and compares the outcome. Counters on the probe targets show that traffic really
// arrived, and time limits show whether a probe gave up, retried or stopped early.
std::string networkProblem;

// The hosts file of the namespace names a node and a host of a well-known range.
constexpr const char* kPrivateHosts =
    "127.0.0.1 localhost\n127.0.0.1 node.zundra.test\n1.0.1.1 cn-node.zundra.test\n";

class ProbeNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    networkProblem = testing::ProbeTargets::enter();
    // The hosts file is replaced only after the network was entered, and the text of a failed
    // entry is not overwritten.
    if (networkProblem.empty()) networkProblem = testing::usePrivateHosts(kPrivateHosts);
  }
};
const auto* const kProbeNetwork = ::testing::AddGlobalTestEnvironment(new ProbeNetwork);

#define REQUIRE_PROBE_NETWORK() ASSERT_EQ(networkProblem, "") << "the node tests need their private network namespace"

// Loaded on the first call and kept until the process ends, so tests may hold the reference. A
// failed load aborts, because ADD_FAILURE alone would go on to dereference a missing database.
const IPRegionDatabase& regions() {
  static const auto db = LoadIPRegionDatabase(ZUNDRA_REGION_DATABASE);
  if (!db) {
    ADD_FAILURE() << "no region database (" << db.error().text() << "): scripts/setup.sh fetches its data";
    std::abort();
  }
  return *db;
}

NodeRecord nodeOf(const PeerOutcome& peer, const char* protocol) {
  NodeRecord n;
  n.id = "n";
  n.enabled = true;
  n.host = peer.endpoint.host;
  n.port = peer.endpoint.port;
  n.username = peer.endpoint.username;
  n.password = peer.endpoint.password;
  n.method = peer.endpoint.method;
  n.protocol = protocol;
  // Region and health start with values the tests do not expect back, so a field that TestNode
  // left alone is noticed.
  n.region = "old";
  n.lastHealth = "未检测";
  return n;
}

struct Expected {
  std::string health;
  // Says whether a latency must be present, not how large it is. It stays true for a rejected
  // login, since the node can still be connected to.
  bool latency = true;
  UdpCapability udp = UdpCapability::UdpUnknown;
};

// Runs one node through TestNode and checks the four result fields, the untouched rest and the
// total time. The name labels the failures, as many cases share these lines.
void expectTested(const NodeRecord& node, const Expected& want, const std::string& name) {
  const auto started = Clock::now();
  const NodeRecord tested = TestNode(std::stop_token(), node, &regions());
  const auto took = Clock::now() - started;
  SCOPED_TRACE(name);
  EXPECT_EQ(tested.lastHealth, want.health);
  EXPECT_EQ(tested.lastLatencyMs.has_value(), want.latency);
  // A loopback connection may take less than a millisecond, so 0 is valid; a missing latency also
  // passes here and is caught by the check before.
  EXPECT_GE(tested.lastLatencyMs.value_or(0), 0);
  EXPECT_EQ(tested.udpCapable, want.udp);
  EXPECT_EQ(tested.region, "未知地区");  // every node is on loopback
  // Only the four test fields change.
  NodeRecord rest = tested;
  // Putting the old values back into the four tested fields lets one comparison cover the rest of
  // the record.
  rest.region = node.region;
  rest.lastLatencyMs = node.lastLatencyMs;
  rest.lastHealth = node.lastHealth;
  rest.udpCapable = node.udpCapable;
  EXPECT_EQ(rest, node);
  EXPECT_LT(took, 12s);
}

TEST(NodeProbes, Socks5Nodes) {
  REQUIRE_PROBE_NETWORK();
  auto& peers = ProxyPeers::shared();
  auto danteOpen = peers.danteWithoutLogin();
  auto danteLogin = peers.danteWithLogin();
  auto microOpen = peers.microsocksWithoutLogin();
  auto microLogin = peers.microsocksWithLogin();
  for (auto* p : {&danteOpen, &danteLogin, &microOpen, &microLogin}) ASSERT_TRUE(*p) << p->unavailable;

  NodeRecord wrongPassword = nodeOf(danteLogin, "socks5");
  wrongPassword.password = "not-the-password";
  // The upper-case protocol must work like "socks5".
  NodeRecord offersLogin = nodeOf(danteOpen, "SOCKS5");  // the node answers 05 00 to 05 02 00 02
  offersLogin.username = "someone";
  offersLogin.password = "secret";
  // The empty protocol is still probed as SOCKS5: the expected result is a SOCKS5 login failure.
  NodeRecord noLoginOffered = nodeOf(microLogin, "");  // 05 01 00 to a node that wants a login
  noLoginOffered.username.clear();
  noLoginOffered.password.clear();
  NodeRecord byName = nodeOf(danteOpen, "socks5");
  byName.host = "node.zundra.test";

  // Other tests may have raised this counter already, so only the increase counts. Four cases
  // below expect UdpSupported, and each needs at least one DNS query to reach the responder.
  const int queriesBefore = testing::ProbeTargets::dnsQueries();
  const struct {
    const char* name;
    NodeRecord node;
    Expected want;
  } cases[] = {
      {"dante without login", nodeOf(danteOpen, "socks5"), {"正常", true, UdpCapability::UdpSupported}},
      {"dante with login", nodeOf(danteLogin, "socks5"), {"正常", true, UdpCapability::UdpSupported}},
      {"dante, wrong password", wrongPassword, {"认证失败", true, UdpCapability::UdpUnknown}},
      {"credentials offered, none asked", offersLogin, {"正常", true, UdpCapability::UdpSupported}},
      {"node reached by host name", byName, {"正常", true, UdpCapability::UdpSupported}},
      {"microsocks refuses UDP ASSOCIATE", nodeOf(microOpen, "socks5"), {"正常", true, UdpCapability::UdpUnsupported}},
      {"microsocks with login", nodeOf(microLogin, "socks5"), {"正常", true, UdpCapability::UdpUnsupported}},
      {"login wanted, none offered", noLoginOffered, {"认证方式不支持", true, UdpCapability::UdpUnknown}},
  };
  for (const auto& c : cases) expectTested(c.node, c.want, c.name);
  // The supported answers came from the namespace's own DNS responder.
  EXPECT_GE(testing::ProbeTargets::dnsQueries() - queriesBefore, 4);
}

TEST(NodeProbes, RefusedUdpAssociateIsUnsupportedAtOnce) {
  REQUIRE_PROBE_NETWORK();
  auto micro = ProxyPeers::shared().microsocksWithoutLogin();
  ASSERT_TRUE(micro) << micro.unavailable;
  const auto started = Clock::now();
  EXPECT_EQ(probeUDPCapability(std::stop_token(), nodeOf(micro, "socks5")), UdpCapability::UdpUnsupported);
  // The pause before a second attempt is itself 1.5 s, so finishing sooner proves there was none.
  EXPECT_LT(Clock::now() - started, 1500ms) << "no second attempt after a refusal";
}

TEST(NodeProbes, ShadowsocksNodes) {
  REQUIRE_PROBE_NETWORK();
  auto& peers = ProxyPeers::shared();
  const int requestsBefore = testing::ProbeTargets::httpRequests();
  for (const char* method :
       {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"}) {
    auto peer = peers.shadowsocks(method);
    ASSERT_TRUE(peer) << peer.unavailable;
    // The spaces and the capital letter in the protocol must be ignored. The method serves as the
    // label of the case.
    expectTested(nodeOf(peer, " Shadowsocks "), {"正常", true, UdpCapability::UdpSupported}, method);
  }
  // One HTTP request at least for each of the five methods.
  EXPECT_GE(testing::ProbeTargets::httpRequests() - requestsBefore, 5);

  auto peer = peers.shadowsocks("aes-256-gcm");
  NodeRecord unknownMethod = nodeOf(peer, "shadowsocks");
  unknownMethod.method = "rc4-md5";
  // An unknown method fails the health check, yet a latency is expected: measuring it does not
  // depend on the cipher.
  expectTested(unknownMethod, {"加密方式不支持", true, UdpCapability::UdpUnknown}, "rc4-md5");

  // A wrong password: the node's reply cannot be decrypted, or it stays silent until the limit.
  NodeRecord wrongPassword = nodeOf(peer, "shadowsocks");
  wrongPassword.password = "not-the-password";
  // Calls the health probe directly because two results are acceptable, and Expected holds only
  // one.
  const std::string health = probeShadowsocksHealth(std::stop_token(), wrongPassword);
  EXPECT_TRUE(health == "SS 连接失败" || health == "连接超时") << health;
}

TEST(NodeProbes, ShadowsocksWithoutUdpIsUnsupportedAfterTwoAttempts) {
  REQUIRE_PROBE_NETWORK();
  auto peer = ProxyPeers::shared().shadowsocksTcpOnly("chacha20-ietf-poly1305");
  ASSERT_TRUE(peer) << peer.unavailable;
  // Datagrams to the node's port vanish, as behind a firewall that drops them.
  asio::io_context io;
  // Bound but never read. Without a socket on this port the kernel would answer with an ICMP
  // error, and the probe could fail at once instead of timing out. UDP and TCP ports are separate,
  // so the server's TCP listener does not clash. It must stay open until TestNode returns.
  asio::ip::udp::socket sink(io, {asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(peer.endpoint.port)});
  const auto started = Clock::now();
  const NodeRecord tested = TestNode(std::stop_token(), nodeOf(peer, "shadowsocks"), &regions());
  const auto took = Clock::now() - started;
  EXPECT_EQ(tested.lastHealth, "正常");
  EXPECT_EQ(tested.udpCapable, UdpCapability::UdpUnsupported);
  // Attempt of 2 s, pause of 1.5 s, second attempt cut at 4.5 s.
  EXPECT_GE(took, 4400ms);
  // One attempt and the pause end at 3.5 s, so the lower bound proves that a second attempt began,
  // with 1 s left for it.
  EXPECT_LT(took, 6s);
}

TEST(NodeProbes, UnreachableNodes) {
  REQUIRE_PROBE_NETWORK();
  NodeRecord closed;
  closed.host = "127.0.0.1";
  closed.port = testing::freeLoopbackPort();
  closed.protocol = "socks5";
  // An earlier success and a latency of 12 are planted so that the checks show a failed connection
  // clearing both.
  closed.udpCapable = UdpCapability::UdpSupported;
  closed.lastLatencyMs = 12;
  auto started = Clock::now();
  auto tested = TestNode(std::stop_token(), closed, &regions());
  EXPECT_EQ(tested.lastHealth, "无法连接");
  EXPECT_FALSE(tested.lastLatencyMs.has_value());
  EXPECT_EQ(tested.udpCapable, UdpCapability::UdpUnknown);
  // A refused connection must be reported at once, not after the connect limit.
  EXPECT_LT(Clock::now() - started, 1s);

  testing::SilentAddress silent;
  ASSERT_GT(silent.port(), 0);
  // Copied from closed rather than from tested, so the planted old results are there again.
  NodeRecord dropped = closed;
  dropped.port = silent.port();
  started = Clock::now();
  tested = TestNode(std::stop_token(), dropped, &regions());
  const auto took = Clock::now() - started;
  EXPECT_EQ(tested.lastHealth, "连接超时");
  EXPECT_FALSE(tested.lastLatencyMs.has_value());
  EXPECT_EQ(tested.udpCapable, UdpCapability::UdpUnknown);
  EXPECT_GE(took, 3900ms);
  // The lower bound leaves 100 ms of tolerance below the limit; a second full attempt would take
  // about 8 s.
  EXPECT_LT(took, 5s) << "one connect attempt of 4 s";
}

TEST(NodeProbes, StopTokenEndsAProbeEarly) {
  REQUIRE_PROBE_NETWORK();
  testing::SilentAddress silent;
  NodeRecord node;
  node.host = "127.0.0.1";
  node.port = silent.port();
  std::stop_source stop;
  // Declared after stop, so it is joined before the stop source it refers to is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto started = Clock::now();
  const auto tested = TestNode(stop.get_token(), node, &regions());
  // The stop comes after 300 ms. Left alone, a silent address holds the connect for about 4 s, so
  // this bound holds only if the token interrupts the wait.
  EXPECT_LT(Clock::now() - started, 1500ms);
  EXPECT_FALSE(tested.lastLatencyMs.has_value());
}

TEST(NodeProbes, RegionsOfHostsInsideTheNamespace) {
  REQUIRE_PROBE_NETWORK();
  const struct {
    const char* host;
    const char* region;
  } cases[] = {
      {"cn-node.zundra.test", "中国"},  // resolved through the namespace's hosts file
      {"node.zundra.test", "未知地区"},
      {"[2408:8000::1]", "中国"},
      {"8.8.8.8", "美国"},
      {"no-such-node.zundra.test", "未知地区"},
  };
  // Covers names, a bracketed IPv6 literal and a plain IPv4 address. A name that does not resolve
  // gives the same unknown region as a loopback address, not an error.
  for (const auto& c : cases) EXPECT_EQ(LookupHostRegion(std::stop_token(), c.host, &regions()), c.region) << c.host;
}

}  // namespace
}  // namespace zundra
