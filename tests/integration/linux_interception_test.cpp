// The Linux interception driver in the real proxy host, inside a private network namespace and
// a cgroup of the test's own: target processes' connections to a public-looking address reach
// it through real nodes, blocked ones are refused, everything else is untouched, and a killed
// proxy host leaves nothing behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "contracts/host_protocol.h"
#include "proxyhost_fixture.h"
#include "support/eventually.h"
#include "support/interception_environment.h"
#include "support/proxy_peers.h"
#include "support/source_echo.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::kPrivateTargetIP;
using testing::requestLine;

// Where the Shadowsocks node sends from, so the remote can tell it from a direct connection
// (from kPrivateTargetIP) and from the SOCKS5 node (from 127.0.0.1).
constexpr const char* kNodeSourceIP = "198.51.100.2";

std::string gProblem;
testing::TestCgroup* gCgroup = nullptr;

// The namespace and cgroup, and in the namespace the node's source address.
class PrivateNetworkAndCgroup : public testing::InterceptionEnvironment {
 public:
  void SetUp() override {
    testing::InterceptionEnvironment::SetUp();
    gProblem = problem();
    gCgroup = cgroup();
    if (gProblem.empty() && std::system((std::string("ip addr add ") + kNodeSourceIP + "/32 dev lo").c_str()) != 0)
      gProblem = "cannot add the node's source address in the private namespace";
  }
  void TearDown() override {
    gCgroup = nullptr;
    testing::InterceptionEnvironment::TearDown();
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateNetworkAndCgroup);

using UdpRemote = testing::UdpSourceEcho;

// The probe program under another name, as an emulator would be.
std::string probeNamed(const testing::TempDir& dir, const std::string& name) {
  std::string path = dir.file(name);
  std::filesystem::copy_file(ZUNDRA_CONNECT_PROBE, path, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

class LinuxInterceptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(gProblem, "") << "the test needs its own network namespace and cgroup";
    run_.env.set("ZUNDRA_CGROUP", gCgroup->path());
    remote_ = std::make_unique<testing::SourceEchoServer>();
    dns_ = std::make_unique<testing::SourceEchoServer>(53);
    startHost();
  }
  void TearDown() override {
    if (host_) {
      host_->kill();
      host_->wait();
    }
    if (shadowsocks_) {
      shadowsocks_->kill();
      shadowsocks_->wait();
    }
  }

  void startHost() {
    host_ = run_.start();
    ASSERT_NE(host_, nullptr);
    ProxyHostResponse r = ask(requestLine(nextId("start"), 0));
    ASSERT_TRUE(r.success) << r.message;
    ASSERT_TRUE(r.driverReady);
  }

  // The proxy host answers a repeated request id from its cache: every request gets its own.
  std::string nextId(const std::string& what) { return what + std::to_string(++requests_); }

  ProxyHostResponse ask(const std::string& line) {
    ProxyHostResponse r;
    EXPECT_TRUE(host_->writeLine(line));
    auto answer = host_->readLine();
    EXPECT_TRUE(answer.has_value()) << line << "\n" << run_.errors();
    if (answer) {
      EXPECT_TRUE(decodeJson(*answer, r).ok()) << *answer;
    }
    return r;
  }

  void setPolicy(const std::vector<std::string>& names, bool block) {
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "\"" : ",\"") + n + "\"";
    ProxyHostResponse r = ask(requestLine(nextId("policy"), 1,
                                          "\"targetProcessNames\":[" + list + "],\"blockLocalIp\":" +
                                              (block ? "true" : "false")));
    ASSERT_TRUE(r.success) << r.message;
  }

  void assign(int64_t pid, const testing::PeerEndpoint& node, const std::string& protocol) {
    ProxyHostResponse r = ask(requestLine(
        nextId("add"), 2,
        "\"processId\":" + std::to_string(pid) + ",\"host\":\"" + node.host + "\",\"port\":" + std::to_string(node.port) +
            ",\"username\":\"" + node.username + "\",\"password\":\"" + node.password + "\",\"protocol\":\"" + protocol +
            "\",\"method\":\"" + node.method + "\""));
    ASSERT_TRUE(r.success) << r.message;
  }

  // A Shadowsocks node that sends from kNodeSourceIP; with UDP, it takes datagrams of any size.
  testing::PeerEndpoint shadowsocksNode(bool udp = false) {
    testing::PeerEndpoint node;
    node.port = testing::freeLoopbackPort();
    node.password = testing::ProxyPeers::kShadowsocksPassword;
    node.method = "chacha20-ietf-poly1305";
    std::vector<std::string> args = {"-s", "127.0.0.1", "-p",           std::to_string(node.port), "-k",
                                     node.password, "-m", node.method, "-b", kNodeSourceIP};
    if (udp) args.insert(args.end(), {"-u", "--mtu", "65535"});
    shadowsocks_ = ChildProcess::start("/usr/bin/ss-server", args);
    for (int i = 0; i < 100 && !listening(node.port); ++i) std::this_thread::sleep_for(20ms);
    return node;
  }
  static bool listening(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  // Starts the probe (under `path`), returning it with its id read.
  std::unique_ptr<ChildProcess> probe(const std::string& path = ZUNDRA_CONNECT_PROBE,
                                      const std::vector<std::string>& firstAct = {}) {
    auto p = ChildProcess::start(path, firstAct);
    EXPECT_NE(p, nullptr);
    auto id = p ? p->readLine() : std::nullopt;
    EXPECT_TRUE(id.has_value());
    return p;
  }
  static std::string say(ChildProcess& p, const std::string& line) {
    EXPECT_TRUE(p.writeLine(line));
    return p.readLine().value_or("<no answer>");
  }
  std::string toRemote(const std::string& op = "tcp") const {
    return op + " " + kPrivateTargetIP + " " + std::to_string(remote_->port());
  }

  int requests_ = 0;
  testing::ProxyHostRun run_;
  testing::TempDir programs_;
  std::unique_ptr<testing::SourceEchoServer> remote_;
  std::unique_ptr<testing::SourceEchoServer> dns_;
  std::unique_ptr<ChildProcess> host_;
  std::unique_ptr<ChildProcess> shadowsocks_;
};

TEST_F(LinuxInterceptionTest, AssignedProcessesReachTheRemoteThroughTheirNodes) {
  auto viaShadowsocks = probe();
  auto viaSocks = probe();
  auto dante = testing::ProxyPeers::shared().danteWithLogin();
  ASSERT_TRUE(dante) << dante.unavailable;
  assign(viaShadowsocks->pid(), shadowsocksNode(), "shadowsocks");
  assign(viaSocks->pid(), dante.endpoint, "socks5");

  EXPECT_EQ(say(*viaShadowsocks, toRemote()), std::string("ok ") + kNodeSourceIP);
  EXPECT_EQ(say(*viaSocks, toRemote()), "ok 127.0.0.1");
  // The program sees the peer it asked for, not the relay's listener.
  EXPECT_EQ(say(*viaShadowsocks, toRemote("peer")),
            std::string("ok ") + kPrivateTargetIP + ":" + std::to_string(remote_->port()));
  // Bypassed destinations go direct, with no hop through a node.
  EXPECT_EQ(say(*viaShadowsocks, "tcp 127.0.0.1 " + std::to_string(remote_->port())), "ok 127.0.0.1");
  EXPECT_EQ(say(*viaShadowsocks, std::string("tcp ") + kPrivateTargetIP + " 53"), std::string("ok ") + kPrivateTargetIP);

  ProxyHostResponse traffic = ask(requestLine(nextId("traffic"), 4, "\"processId\":" + std::to_string(viaShadowsocks->pid())));
  EXPECT_GT(traffic.bytesReceived, 0);
  EXPECT_TRUE(traffic.connectionEstablished);
}

// The decision rows for processes without a node, by how the process is chosen.
TEST_F(LinuxInterceptionTest, UnassignedTargetsAreRefusedWhileBlockingAndOthersAreUntouched) {
  auto named = probe(probeNamed(programs_, "MuMuVMMHeadless.exe"));
  auto native = probe(probeNamed(programs_, "qemu-system-x86_64"));
  auto bystander = probe();
  setPolicy({"MuMuVMMHeadless.exe", "qemu-system-x86_64.exe"}, true);

  const std::string direct = std::string("ok ") + kPrivateTargetIP;
  for (ChildProcess* target : {named.get(), native.get()}) {
    EXPECT_EQ(say(*target, toRemote()), "err ECONNREFUSED");
    EXPECT_EQ(say(*target, toRemote("udp")), "err EPERM");
    EXPECT_EQ(say(*target, "tcp 127.0.0.1 " + std::to_string(remote_->port())), "ok 127.0.0.1");
    EXPECT_EQ(say(*target, std::string("tcp ") + kPrivateTargetIP + " 53"), direct);
  }
  EXPECT_EQ(say(*bystander, toRemote()), direct);
  EXPECT_EQ(say(*bystander, toRemote("udp")), "ok");
  // A forked child runs the same program: it is a target too, from its first instruction.
  EXPECT_EQ(say(*named, "fork " + toRemote()), "err ECONNREFUSED");
  EXPECT_EQ(say(*bystander, "fork " + toRemote()), direct);

  setPolicy({"MuMuVMMHeadless.exe", "qemu-system-x86_64.exe"}, false);
  EXPECT_EQ(say(*named, toRemote()), direct);
  EXPECT_EQ(say(*named, toRemote("udp")), "ok");
}

TEST_F(LinuxInterceptionTest, AProgramStartedAfterThePolicyIsCaughtFromItsFirstConnection) {
  setPolicy({"MuMuVMMHeadless.exe"}, true);
  const std::string path = probeNamed(programs_, "MuMuVMMHeadless.exe");
  for (int i = 0; i < 5; ++i) {
    auto p = ChildProcess::start(path, {"tcp", kPrivateTargetIP, std::to_string(remote_->port())});
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->readLine().has_value());
    EXPECT_EQ(p->readLine().value_or(""), "err ECONNREFUSED") << "start " << i;
  }
}

TEST_F(LinuxInterceptionTest, AKilledProxyHostLeavesNothingBlockedOrAttached) {
  auto named = probe(probeNamed(programs_, "MuMuVMMHeadless.exe"));
  setPolicy({"MuMuVMMHeadless.exe"}, true);
  ASSERT_EQ(say(*named, toRemote()), "err ECONNREFUSED");
  EXPECT_GT(gCgroup->attachedConnectPrograms(), 0);

  host_->kill();
  host_->wait();
  host_.reset();
  for (int i = 0; i < 100 && gCgroup->attachedConnectPrograms() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(gCgroup->attachedConnectPrograms(), 0);
  EXPECT_EQ(say(*named, toRemote()), std::string("ok ") + kPrivateTargetIP) << "fails open";

  // A new proxy host takes over from a clean state.
  startHost();
  setPolicy({"MuMuVMMHeadless.exe"}, true);
  EXPECT_EQ(say(*named, toRemote()), "err ECONNREFUSED");
  ProxyHostResponse bye = ask(requestLine(nextId("bye"), 6));
  EXPECT_TRUE(bye.success);
  EXPECT_EQ(host_->wait(), 0);
  host_.reset();
  EXPECT_EQ(gCgroup->attachedConnectPrograms(), 0);
  EXPECT_EQ(say(*named, toRemote()), std::string("ok ") + kPrivateTargetIP);
}

// UDP stays direct by default, for assigned processes too.
TEST_F(LinuxInterceptionTest, DatagramsAreNotDivertedInDirectMode) {
  UdpRemote remote;
  auto assigned = probe();
  assign(assigned->pid(), shadowsocksNode(true), "shadowsocks");
  EXPECT_EQ(say(*assigned, std::string("udpecho ") + kPrivateTargetIP + " " + std::to_string(remote.port()) + " 5"),
            "ok " + remote.address() + " 5");
  EXPECT_EQ(remote.lastSource(), kPrivateTargetIP);
}

// ZUNDRA_UDP_MODE=proxy: assigned targets' datagrams go through their nodes.
class LinuxUdpProxyTest : public LinuxInterceptionTest {
 protected:
  void SetUp() override {
    run_.env.set("ZUNDRA_UDP_MODE", " Proxy ");
    LinuxInterceptionTest::SetUp();
  }
  static std::string udp(const std::string& op, const UdpRemote& to, size_t size) {
    return op + " " + kPrivateTargetIP + " " + std::to_string(to.port()) + " " + std::to_string(size);
  }
  // One datagram, no reply awaited.
  static std::string sendOnly(const UdpRemote& to) {
    return std::string("udp ") + kPrivateTargetIP + " " + std::to_string(to.port());
  }
  ProxyHostResponse trafficOf(int64_t pid) {
    return ask(requestLine(nextId("traffic"), 4, "\"processId\":" + std::to_string(pid)));
  }
};

// Through a Shadowsocks and a SOCKS5 node: the remote sees the node's address, the program gets
// every reply from the peer it sent to, on unconnected and connected sockets, one socket talking
// to two peers included; 1 byte and the largest datagram each node's framing leaves room for.
TEST_F(LinuxUdpProxyTest, DatagramsGoThroughEachNodeAndRepliesComeFromTheOriginalPeer) {
  UdpRemote remote;
  UdpRemote other;
  auto dante = testing::ProxyPeers::shared().danteWithLogin();
  ASSERT_TRUE(dante) << dante.unavailable;
  auto viaShadowsocks = probe();
  auto viaSocks = probe();
  assign(viaShadowsocks->pid(), shadowsocksNode(true), "shadowsocks");
  assign(viaSocks->pid(), dante.endpoint, "socks5");

  struct Case {
    ChildProcess* program;
    const char* nodeSource;
    size_t largest;  // 65507 less the node's framing
  };
  const Case cases[] = {{viaShadowsocks.get(), kNodeSourceIP, 65507 - 32 - 7 - 16}, {viaSocks.get(), "127.0.0.1", 65507 - 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodeSource);
    for (size_t size : {size_t{1}, size_t{1200}, c.largest}) {
      EXPECT_EQ(say(*c.program, udp("udpecho", remote, size)), "ok " + remote.address() + " " + std::to_string(size));
      EXPECT_EQ(remote.lastSource(), c.nodeSource);
    }
    EXPECT_EQ(say(*c.program, udp("udpconn", remote, 100)),
              "ok " + remote.address() + " 100 " + remote.address());
    std::string two = say(*c.program, std::string("udptwo ") + kPrivateTargetIP + " " + std::to_string(remote.port()) +
                                          " " + kPrivateTargetIP + " " + std::to_string(other.port()));
    EXPECT_NE(two.find(" a@" + remote.address()), std::string::npos) << two;
    EXPECT_NE(two.find(" b@" + other.address()), std::string::npos) << two;
    EXPECT_EQ(other.lastSource(), c.nodeSource);
    // Bypassed destinations go direct.
    UdpRemote local("127.0.0.1");
    EXPECT_EQ(say(*c.program, std::string("udpecho 127.0.0.1 ") + std::to_string(local.port()) + " 3"),
              "ok " + local.address() + " 3");
    EXPECT_EQ(local.lastSource(), "127.0.0.1");

    // The relay counts a reply once the program may already have it.
    const auto carried = static_cast<int64_t>(1 + 1200 + c.largest + 100 + 2);
    EXPECT_TRUE(testing::eventually([&] { return trafficOf(c.program->pid()).bytesReceived == carried; }));
    ProxyHostResponse t = trafficOf(c.program->pid());
    EXPECT_EQ(t.bytesSent, carried);
    EXPECT_EQ(t.bytesReceived, carried);
    EXPECT_TRUE(t.connectionEstablished);
  }
}

// A SOCKS5 node that refuses UDP ASSOCIATE is recorded and not asked again; a Shadowsocks node
// without UDP drops the datagrams and still carries TCP; unassigned targets' datagrams are
// refused while blocking and go direct otherwise.
TEST_F(LinuxUdpProxyTest, NodesWithoutUdpAndUnassignedTargets) {
  UdpRemote remote;
  auto microsocks = testing::ProxyPeers::shared().microsocksWithoutLogin();
  ASSERT_TRUE(microsocks) << microsocks.unavailable;
  auto refused = probe();
  assign(refused->pid(), microsocks.endpoint, "socks5");
  EXPECT_EQ(say(*refused, sendOnly(remote)), "ok");
  EXPECT_TRUE(testing::eventually([&] { return !trafficOf(refused->pid()).lastError.empty(); }));
  EXPECT_EQ(trafficOf(refused->pid()).lastError, "SOCKS5 请求被拒绝，状态码 7");
  EXPECT_EQ(say(*refused, udp("udpecho", remote, 4)), "err EAGAIN");
  EXPECT_EQ(trafficOf(refused->pid()).lastError, "节点不支持 UDP 转发");

  auto tcpOnly = probe();
  assign(tcpOnly->pid(), shadowsocksNode(false), "shadowsocks");
  EXPECT_EQ(say(*tcpOnly, udp("udpecho", remote, 4)), "err EAGAIN");
  EXPECT_EQ(say(*tcpOnly, toRemote()), std::string("ok ") + kNodeSourceIP);

  auto named = probe(probeNamed(programs_, "MuMuVMMHeadless.exe"));
  setPolicy({"MuMuVMMHeadless.exe"}, true);
  EXPECT_EQ(say(*named, sendOnly(remote)), "err EPERM");
  setPolicy({"MuMuVMMHeadless.exe"}, false);
  EXPECT_EQ(say(*named, udp("udpecho", remote, 4)), "ok " + remote.address() + " 4");
  EXPECT_EQ(remote.lastSource(), kPrivateTargetIP);
}

}  // namespace
}  // namespace zundra
