// The product end to end on Linux, as a user runs it: the real service program and the real
// proxy host it starts, inside a private network namespace and a cgroup of the test's own; two
// Shadowsocks nodes and a SOCKS5 node with login, each sending from its own address; a remote
// on a public-looking address that answers each connection with the source address it sees.
// Nodes and settings are saved and proxying switched on over the pipe, then stand-in emulators
// (the connect probe under an emulator's name and under a custom name) start and each reaches
// the remote from its own node's address. Then the proxy host is killed: the kernel drops its
// programs with it, and the service's recovery brings a new one that takes over. With
// ZUNDRA_UDP_MODE=proxy in the service's environment, the emulators' datagrams go through their
// nodes too.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/interception_environment.h"
#include "support/proxy_peers.h"
#include "support/service_run.h"
#include "support/source_echo.h"

namespace zundra {
namespace {

using testing::ChildProcess;
using testing::eventually;
using testing::kGenerous;
using testing::kPrivateTargetIP;
using testing::ServiceRun;

// Where each Shadowsocks node sends from; the SOCKS5 node sends from 127.0.0.1 and a direct
// connection comes from kPrivateTargetIP itself.
constexpr const char* kFirstNodeSource = "198.51.100.2";
constexpr const char* kSecondNodeSource = "198.51.100.3";
constexpr const char* kSocksNodeSource = "127.0.0.1";
constexpr const char* kCustomName = "zgame";
constexpr const char* kMethod = "chacha20-ietf-poly1305";

class NamespaceCgroupAndSources : public testing::InterceptionEnvironment {
 public:
  void SetUp() override {
    testing::InterceptionEnvironment::SetUp();
    for (const char* ip : {kFirstNodeSource, kSecondNodeSource}) {
      if (problem().empty() && std::system((std::string("ip addr add ") + ip + "/32 dev lo").c_str()) != 0)
        problem() = std::string("cannot add the node source address ") + ip + " in the private namespace";
    }
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new NamespaceCgroupAndSources);

// A node record for a peer.
NodeRecord nodeFor(const std::string& id, const testing::PeerEndpoint& peer, const std::string& protocol) {
  NodeRecord n = testing::node(id, peer.port, peer.password);
  n.host = peer.host;
  n.username = peer.username;
  n.protocol = protocol;
  n.method = peer.method;
  return n;
}

// The connect probe under `name`, started: its id line read.
std::unique_ptr<ChildProcess> startProbe(const testing::TempDir& dir, const std::string& name) {
  const std::string path = dir.file(name);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) testing::copyProgram(ZUNDRA_CONNECT_PROBE, path);
  auto p = ChildProcess::start(path, {});
  if (p && !p->readLine()) return nullptr;
  return p;
}

std::string say(ChildProcess& p, const std::string& line) {
  if (!p.writeLine(line)) return "<not written>";
  return p.readLine().value_or("<no answer>");
}

// The service over the test's cgroup, starting the real proxy host, `extra` in its environment.
std::unique_ptr<ServiceRun> startService(ServiceRun::Environment extra = {}) {
  extra["ZUNDRA2_PROXY_HOST"] = PROXYHOST_BIN;
  extra["ZUNDRA_CGROUP"] = testing::InterceptionEnvironment::cgroup()->path();
  return std::make_unique<ServiceRun>(std::move(extra));
}

// One process per node for the emulator name and kCustomName, blocking on, `nodes` saved and
// proxying switched on until the driver is ready.
void activate(ServiceRun& run, std::vector<NodeRecord> nodes) {
  ASSERT_TRUE(run.connected());
  ProfileSettings settings;
  settings.mode = ProxyMode::ModeCustomProcesses;
  settings.customProcessNames = {testing::kEmulator, kCustomName};
  settings.windowsPerNode = 1;
  settings.blockLocalIp = true;
  ASSERT_TRUE(run.saveSettings(settings).success);
  ServiceResponse saved = run.saveNodes(std::move(nodes));
  ASSERT_TRUE(saved.success) << saved.message;
  ServiceResponse activated = run.call(ServiceCommand::Activate);
  ASSERT_TRUE(activated.success) << activated.errorCode << " " << activated.message << "\n" << run.log();
  ASSERT_TRUE(eventually([&] { return run.snapshot().health.driverReady; }, kGenerous)) << run.log();
}

// Emulators under `names`, each started once the one before has its node; the id of each
// one's node by its process id.
void startAssigned(ServiceRun& run, const std::vector<std::string>& names,
                   std::vector<std::unique_ptr<ChildProcess>>& emulators, std::map<int64_t, std::string>& nodeOf) {
  for (const std::string& name : names) {
    auto p = startProbe(run.programs, name);
    ASSERT_NE(p, nullptr) << name;
    const int64_t pid = p->pid();
    ASSERT_TRUE(eventually([&] {
      auto a = run.assignmentOf(pid);
      return a && !a->nodeId.empty();
    }, kGenerous)) << name << "\n" << run.log();
    nodeOf[pid] = run.assignmentOf(pid)->nodeId;
    emulators.push_back(std::move(p));
  }
  std::vector<std::string> nodes;
  for (const auto& [pid, id] : nodeOf) nodes.push_back(id);
  std::sort(nodes.begin(), nodes.end());
  std::vector<std::string> expected;
  for (size_t i = 1; i <= names.size(); ++i) expected.push_back(std::to_string(i));
  ASSERT_EQ(nodes, expected) << "one node each";
}

TEST(ServiceInterception, EachEmulatorReachesTheInternetThroughItsOwnNodeAndSurvivesAKilledProxyHost) {
  const std::string& problem = testing::InterceptionEnvironment::problem();
  ASSERT_EQ(problem, "") << "the test needs its own network namespace and cgroup";
  testing::TestCgroup& cgroup = *testing::InterceptionEnvironment::cgroup();
  auto& peers = testing::ProxyPeers::shared();
  auto first = peers.shadowsocksSendingFrom(kMethod, kFirstNodeSource);
  auto second = peers.shadowsocksSendingFrom(kMethod, kSecondNodeSource);
  auto socks = peers.danteWithLogin();
  ASSERT_TRUE(first) << first.unavailable;
  ASSERT_TRUE(second) << second.unavailable;
  ASSERT_TRUE(socks) << socks.unavailable;
  testing::SourceEchoServer remote;
  const std::string toRemote = std::string("tcp ") + kPrivateTargetIP + " " + std::to_string(remote.port());
  const std::string direct = std::string("ok ") + kPrivateTargetIP;

  auto service = startService();
  ServiceRun& run = *service;
  ASSERT_NO_FATAL_FAILURE(activate(run, {nodeFor("1", first.endpoint, "shadowsocks"),
                                         nodeFor("2", second.endpoint, "shadowsocks"),
                                         nodeFor("3", socks.endpoint, "socks5")}));
  const std::map<std::string, std::string> sourceOf = {
      {"1", kFirstNodeSource}, {"2", kSecondNodeSource}, {"3", kSocksNodeSource}};

  // Three emulators, each started once the one before has its node: one node each.
  std::vector<std::unique_ptr<ChildProcess>> emulators;
  std::map<int64_t, std::string> nodeOf;
  ASSERT_NO_FATAL_FAILURE(startAssigned(run, {testing::kEmulator, kCustomName, testing::kEmulator}, emulators, nodeOf));

  // A fourth target finds every node full: refused while blocking, and not frozen for it.
  auto unserved = startProbe(run.programs, kCustomName);
  ASSERT_NE(unserved, nullptr);
  ASSERT_TRUE(eventually([&] {
    auto a = run.assignmentOf(unserved->pid());
    return a && a->state.starts_with("已阻断：");
  }, kGenerous)) << run.log();
  auto bystander = startProbe(run.programs, "connect_probe");
  ASSERT_NE(bystander, nullptr);

  // Everything each process can reach, and from where the remote sees it.
  auto everyoneReachesWhatTheyShould = [&] {
    for (const auto& p : emulators) {
      SCOPED_TRACE("node " + nodeOf[p->pid()]);
      EXPECT_EQ(say(*p, toRemote), "ok " + sourceOf.at(nodeOf[p->pid()]));
      // The program sees the peer it asked for, not the relay.
      EXPECT_EQ(say(*p, std::string("peer ") + kPrivateTargetIP + " " + std::to_string(remote.port())),
                std::string("ok ") + kPrivateTargetIP + ":" + std::to_string(remote.port()));
    }
    // A bypassed destination goes direct, with no node between.
    ChildProcess& viaShadowsocks = *emulators[nodeOf[emulators[0]->pid()] == "3" ? 1 : 0];
    EXPECT_EQ(say(viaShadowsocks, "tcp 127.0.0.1 " + std::to_string(remote.port())), "ok 127.0.0.1");
    EXPECT_EQ(say(*unserved, toRemote), "err ECONNREFUSED");
    EXPECT_EQ(say(*bystander, toRemote), direct);
  };
  everyoneReachesWhatTheyShould();

  // The traffic loop brings each assignment's counters into the snapshot.
  for (const auto& p : emulators) {
    EXPECT_TRUE(eventually([&] {
      auto a = run.assignmentOf(p->pid());
      return a && a->bytesReceived > 0 && a->state == "已代理";
    }, kGenerous)) << "node " << nodeOf[p->pid()] << "\n" << run.log();
  }

  // kill -9 of the proxy host: the kernel detaches its programs with it (none of them is left
  // to block anyone), and recovery starts a new proxy host that takes every process over.
  const std::vector<uint32_t> before = cgroup.attachedConnectProgramIds();
  ASSERT_FALSE(before.empty());
  const int64_t killed = run.hostPid();
  ASSERT_GT(killed, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(killed), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    const auto now = cgroup.attachedConnectProgramIds();
    return std::none_of(before.begin(), before.end(),
                        [&](uint32_t id) { return std::find(now.begin(), now.end(), id) != now.end(); });
  }, kGenerous)) << "the killed proxy host's programs stay attached";
  ASSERT_TRUE(eventually([&] {
    const HealthSnapshot h = run.snapshot().health;
    return run.hostPid() != killed && h.proxyHostHealthy && h.driverReady;
  }, kGenerous)) << run.log();
  for (const auto& p : emulators) {
    EXPECT_TRUE(eventually([&] { return testing::procState(p->pid()) != 'T'; }, kGenerous)) << "left frozen";
  }
  EXPECT_TRUE(eventually([&] { return testing::procState(unserved->pid()) != 'T'; }, kGenerous)) << "left frozen";
  EXPECT_EQ(cgroup.attachedConnectPrograms(), static_cast<int>(before.size())) << "one proxy host's programs";
  everyoneReachesWhatTheyShould();
}

// ZUNDRA_UDP_MODE=proxy set for the service reaches the proxy host it starts. Each emulator's
// datagrams leave through its node (the remote sees the node's address) and every reply comes
// back from the peer the program sent to, on an unconnected and a connected socket, and on one
// socket talking to two peers. A SOCKS5 node that refuses UDP shows why in the assignment the
// service reports, and TCP through it still works.
TEST(ServiceInterception, EmulatorsDatagramsGoThroughTheirNodesWhenUdpIsProxied) {
  ASSERT_EQ(testing::InterceptionEnvironment::problem(), "") << "the test needs its own network namespace and cgroup";
  auto& peers = testing::ProxyPeers::shared();
  auto shadowsocks = peers.shadowsocksSendingFrom(kMethod, kFirstNodeSource, true);
  auto socks = peers.danteWithLogin();
  auto refusing = peers.microsocksWithoutLogin();
  ASSERT_TRUE(shadowsocks) << shadowsocks.unavailable;
  ASSERT_TRUE(socks) << socks.unavailable;
  ASSERT_TRUE(refusing) << refusing.unavailable;
  testing::UdpSourceEcho remote;
  testing::UdpSourceEcho other;
  testing::SourceEchoServer tcpRemote;

  auto service = startService({{"ZUNDRA_UDP_MODE", "proxy"}});
  ServiceRun& run = *service;
  ASSERT_NO_FATAL_FAILURE(activate(run, {nodeFor("1", shadowsocks.endpoint, "shadowsocks"),
                                         nodeFor("2", socks.endpoint, "socks5"),
                                         nodeFor("3", refusing.endpoint, "socks5")}));
  std::vector<std::unique_ptr<ChildProcess>> emulators;
  std::map<int64_t, std::string> nodeOf;
  ASSERT_NO_FATAL_FAILURE(startAssigned(run, {testing::kEmulator, kCustomName, testing::kEmulator}, emulators, nodeOf));
  const std::map<std::string, std::string> sourceOf = {{"1", kFirstNodeSource}, {"2", kSocksNodeSource}};
  const std::string to = std::string(kPrivateTargetIP) + " " + std::to_string(remote.port());

  ChildProcess* withoutUdp = nullptr;
  for (const auto& p : emulators) {
    const std::string& node = nodeOf[p->pid()];
    if (node == "3") {
      withoutUdp = p.get();
      continue;
    }
    SCOPED_TRACE("node " + node);
    for (const char* size : {"1", "1200"}) {
      EXPECT_EQ(say(*p, "udpecho " + to + " " + size), "ok " + remote.address() + " " + size);
      EXPECT_EQ(remote.lastSource(), sourceOf.at(node));
    }
    EXPECT_EQ(say(*p, "udpconn " + to + " 100"), "ok " + remote.address() + " 100 " + remote.address());
    const std::string two =
        say(*p, "udptwo " + to + " " + kPrivateTargetIP + " " + std::to_string(other.port()));
    EXPECT_NE(two.find(" a@" + remote.address()), std::string::npos) << two;
    EXPECT_NE(two.find(" b@" + other.address()), std::string::npos) << two;
    EXPECT_EQ(other.lastSource(), sourceOf.at(node));
    // The replies came through the node and were counted for the process.
    EXPECT_TRUE(eventually([&] {
      auto a = run.assignmentOf(p->pid());
      return a && a->state == "已代理" && a->bytesReceived == 1 + 1200 + 100 + 2;
    }, kGenerous)) << run.log();
  }

  // Datagrams through the node that refuses UDP go nowhere, and the service says why.
  ASSERT_NE(withoutUdp, nullptr);
  testing::UdpSourceEcho unreached;
  const std::string toUnreached = std::string("udp ") + kPrivateTargetIP + " " + std::to_string(unreached.port());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(say(*withoutUdp, toUnreached), "ok");
  EXPECT_TRUE(eventually([&] {
    auto a = run.assignmentOf(withoutUdp->pid());
    return a && a->state == "代理连接失败" && a->lastError == "节点不支持 UDP 转发";
  }, kGenerous)) << run.log();
  EXPECT_EQ(unreached.lastSource(), "") << "dropped, not sent direct";
  // TCP goes through the node all the same: it is counted for the process (the node sends
  // from the address the kernel picks toward the remote, the remote's own).
  EXPECT_EQ(say(*withoutUdp, std::string("tcp ") + kPrivateTargetIP + " " + std::to_string(tcpRemote.port())),
            std::string("ok ") + kPrivateTargetIP);
  EXPECT_TRUE(eventually([&] {
    auto a = run.assignmentOf(withoutUdp->pid());
    return a && a->state == "已代理" && a->bytesReceived > 0;
  }, kGenerous)) << run.log();
}

}  // namespace
}  // namespace zundra
