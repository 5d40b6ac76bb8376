// Command TestNodes end to end: the real service program inside a private network namespace
// where the probes' 1.1.1.1 is a loopback responder, 30 nodes (one real SOCKS5 server, the rest
// a counting peer that holds every greeting for a while and then hangs up), two emulators
// assigned while proxying is on, and the results read back over the pipe and after a restart.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/probe_network_env.h"
#include "support/proxy_peers.h"
#include "support/service_run.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ServiceRun;

const auto* const kProbeNetwork = ::testing::AddGlobalTestEnvironment(new testing::ProbeNetworkEnvironment);

// A SOCKS5 node that never serves: it takes a greeting, holds it for `hold`, then hangs up.
// It counts the greetings it holds at once, which is the number of node tests in flight.
class CountingPeer {
 public:
  explicit CountingPeer(std::chrono::milliseconds hold) : hold_(hold) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof where;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&where), size) != 0 || ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &size) != 0) {
      return;
    }
    port_ = ntohs(where.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~CountingPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mu_);
    for (auto& t : sessions_) t.join();
  }
  int port() const { return port_; }
  int mostAtOnce() const { return most_; }
  int greetings() const { return greetings_; }

 private:
  void acceptLoop() {
    for (;;) {
      int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::lock_guard lock(mu_);
      sessions_.emplace_back([this, conn] { serve(conn); });
    }
  }
  void serve(int conn) {
    char greeting[64];
    // A connect-only latency measurement sends nothing and is not a greeting.
    if (::recv(conn, greeting, sizeof greeting, 0) > 0) {
      ++greetings_;
      const int now = ++active_;
      for (int seen = most_; now > seen && !most_.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(hold_);
      --active_;
    }
    ::close(conn);
  }

  const std::chrono::milliseconds hold_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> sessions_;
  std::atomic<int> active_{0}, most_{0}, greetings_{0};
};

NodeRecord socksNode(std::string id, const std::string& host, int port, std::string user, std::string password) {
  NodeRecord n;
  n.id = std::move(id);
  n.enabled = true;
  n.host = host;
  n.port = port;
  n.username = std::move(user);
  n.password = std::move(password);
  n.protocol = "socks5";
  return n;
}

TEST(NodeTestCommand, ThirtyNodesOverThePipeSixAtATimeResultsStoredFailedNodesWithdrawn) {
  ASSERT_EQ(testing::ProbeNetworkEnvironment::problem(), "") << "the node tests need their private network namespace";
  auto good = testing::ProxyPeers::shared().microsocksWithoutLogin();
  ASSERT_TRUE(good) << good.unavailable;
  CountingPeer dead(250ms);
  ASSERT_NE(dead.port(), 0);

  std::vector<NodeRecord> nodes{socksNode("1", good.endpoint.host, good.endpoint.port, "", "")};
  for (int i = 2; i <= 30; ++i) {
    // Distinct user names keep the nodes apart for the duplicate check.
    nodes.push_back(socksNode(std::to_string(i), "127.0.0.1", dead.port(), "u" + std::to_string(i), "pw"));
  }

  ServiceRun run;
  ASSERT_TRUE(run.connected());
  ProfileSettings settings;
  settings.windowsPerNode = 1;
  ASSERT_TRUE(run.saveSettings(settings).success);
  ASSERT_TRUE(run.saveNodes(nodes).success);
  ASSERT_TRUE(run.call(ServiceCommand::Activate).success);
  auto first = run.startEmulator();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(eventually([&] { return run.assignmentOf(first->pid()).has_value(); })) << run.log();
  auto second = run.startEmulator();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(eventually([&] { return run.assignmentOf(second->pid()).has_value(); })) << run.log();
  std::map<int64_t, std::string> nodeOf{{first->pid(), run.assignmentOf(first->pid())->nodeId},
                                        {second->pid(), run.assignmentOf(second->pid())->nodeId}};

  ServiceResponse answer = run.call(ServiceCommand::TestNodes);
  ASSERT_TRUE(answer.success) << answer.message;
  EXPECT_EQ(answer.message, "已检测 30 个节点。");
  EXPECT_EQ(dead.mostAtOnce(), 6) << dead.greetings() << " greetings";

  ASSERT_TRUE(answer.snapshot);
  ASSERT_EQ(answer.snapshot->nodes.size(), 30u);
  const NodeRecord& tested = answer.snapshot->nodes[0];
  EXPECT_EQ(tested.lastHealth, "正常");
  EXPECT_TRUE(tested.lastLatencyMs.has_value());
  EXPECT_EQ(tested.udpCapable, UdpCapability::UdpUnsupported) << "this server refuses UDP ASSOCIATE";
  for (size_t i = 1; i < answer.snapshot->nodes.size(); ++i) {
    EXPECT_NE(answer.snapshot->nodes[i].lastHealth, "正常") << answer.snapshot->nodes[i].id;
    EXPECT_NE(answer.snapshot->nodes[i].lastHealth, "未检测") << answer.snapshot->nodes[i].id;
  }

  // A process on a failed node loses its assignment, and the proxy host is told, but it runs on.
  for (const auto& [pid, node] : nodeOf) {
    SCOPED_TRACE("PID " + std::to_string(pid) + " on node " + node);
    if (node == "1") {
      EXPECT_TRUE(run.assignmentOf(pid).has_value());
      EXPECT_FALSE(run.hostGot(ProxyHostCommand::RemoveAssignment, pid));
    } else {
      EXPECT_FALSE(run.assignmentOf(pid).has_value());
      EXPECT_TRUE(run.hostGot(ProxyHostCommand::RemoveAssignment, pid));
    }
    EXPECT_FALSE(testing::endsWithin(pid, 200ms)) << "the process keeps running";
  }

  run.stop();
  run.start();
  ASSERT_TRUE(run.connected());
  std::vector<NodeRecord> stored = run.snapshot().nodes;
  ASSERT_EQ(stored.size(), 30u);
  EXPECT_EQ(stored[0].lastHealth, "正常");
  EXPECT_EQ(stored[0].lastLatencyMs, tested.lastLatencyMs);
  EXPECT_EQ(stored[29].lastHealth, answer.snapshot->nodes[29].lastHealth);
  platform::KillTree(first->pid());
  platform::KillTree(second->pid());
}

}  // namespace
}  // namespace zundra
