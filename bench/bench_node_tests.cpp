// Testing many nodes at once, the way the node test command does (at most six at a time),
// inside a private network namespace where 1.1.1.1 is a loopback responder. Half of the nodes
// are real servers on loopback (dante, ss-server, microsocks), half drop every connection
// request (their 4 s connect limit dominates). Prints the wall time beside the bound that six
// places and the tests' own durations allow.
//
//   bench_node_tests [--nodes N]      (needs root for the namespace)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "service/node_health.h"
#include "service/node_tester.h"
#include "support/probe_targets.h"
#include "support/proxy_peers.h"

using namespace zundra;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int count = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--nodes") count = std::max(2, std::atoi(argv[i + 1]));
  }
  if (std::string why = testing::ProbeTargets::enter(); !why.empty()) {
    std::fprintf(stderr, "bench_node_tests: %s\n", why.c_str());
    return 2;
  }
  testing::ProxyPeers peers;
  const testing::PeerOutcome servers[] = {peers.danteWithoutLogin(), peers.shadowsocks("aes-128-gcm"),
                                          peers.microsocksWithoutLogin()};
  for (const auto& s : servers) {
    if (!s) {
      std::fprintf(stderr, "bench_node_tests: %s\n", s.unavailable.c_str());
      return 2;
    }
  }
  testing::SilentAddress silent;

  std::vector<NodeRecord> nodes;
  for (int i = 0; i < count; ++i) {
    NodeRecord n;
    n.id = std::to_string(i);
    n.enabled = true;
    n.host = "127.0.0.1";
    if (i % 2 == 0) {
      const auto& s = servers[(i / 2) % 3];
      n.port = s.endpoint.port;
      n.method = s.endpoint.method;
      n.password = s.endpoint.password;
      n.protocol = s.endpoint.method.empty() ? "socks5" : "shadowsocks";
    } else {
      n.port = silent.port();
      n.protocol = "socks5";
    }
    nodes.push_back(n);
  }

  std::mutex mu;
  std::vector<double> durations;
  auto test = [&](std::stop_token stop, const NodeRecord& n) {
    const auto started = Clock::now();
    NodeRecord tested = TestNode(stop, n, nullptr);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::lock_guard lock(mu);
    durations.push_back(seconds);
    return tested;
  };
  const auto started = Clock::now();
  const auto results = runNodeTests(std::stop_token(), nodes, test, nullptr);
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();

  int ok = 0, timedOut = 0, udp = 0;
  for (const auto& r : results) {
    ok += r.lastHealth == "正常";
    timedOut += r.lastHealth == "连接超时";
    udp += r.udpCapable == UdpCapability::UdpSupported;
  }
  const double total = std::accumulate(durations.begin(), durations.end(), 0.0);
  const double longest = *std::max_element(durations.begin(), durations.end());
  const double bound = std::max(longest, total / static_cast<double>(kConcurrentNodeTests));
  std::printf("%d nodes (%d healthy, %d timed out, %d with UDP), six at a time\n", count, ok, timedOut, udp);
  std::printf("sum of the tests' own durations %.2f s, longest %.2f s\n", total, longest);
  std::printf("wall time %.2f s, bound %.2f s, ratio %.3f\n", wall, bound, wall / bound);
  return 0;
}
