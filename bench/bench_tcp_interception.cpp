// TCP through the intercepted path beside ss-redir (TPROXY), one run side by side, through the
// same ss-server to the same remote: bulk download throughput over one connection, new
// connections per second (four client threads, each connection one request answered by the
// remote, which then hangs up) and the relay's CPU per connection. Ours: a client process made
// a target by the Linux driver (eBPF connect hook) and assigned to the node, relayed by the
// proxy engine in this process. Theirs: a client process that is no target, its connections
// taken by nftables TPROXY to ss-redir -T. Rounds alternate between the two; the figures are
// medians over the rounds. Private namespaces only (see redir_network.h); needs root.
//
//   bench_tcp_interception [seconds per figure] [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "redir_network.h"

namespace {

using Clock = std::chrono::steady_clock;
using zundra::bench::CommandedChild;
using zundra::bench::kRemoteIp;
using zundra::bench::kRemotePort;

constexpr int kClientThreads = 4;

// ---- the remote, in the far namespace: one mode byte per connection ----
// 'D': data until the client goes away; 'C': one byte back, then the remote hangs up.
void serveConnection(int fd) {
  char mode = 0;
  if (::read(fd, &mode, 1) == 1) {
    if (mode == 'D') {
      static thread_local std::vector<char> chunk(65536, 'd');
      while (::write(fd, chunk.data(), chunk.size()) > 0) {
      }
    } else {
      (void)::write(fd, "c", 1);
    }
  }
  ::close(fd);
}

void serveRemote() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kRemotePort);
  ::inet_pton(AF_INET, kRemoteIp, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) ::_exit(1);
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) std::thread(serveConnection, c).detach();
  }
}

// ---- the client: a process of its own (the relay never intercepts its own process) ----

int connectRemote() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kRemotePort);
  ::inet_pton(AF_INET, kRemoteIp, &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Bytes per second read from one download connection during `seconds`.
std::string bulk(double seconds) {
  int fd = connectRemote();
  if (fd < 0 || ::write(fd, "D", 1) != 1) return "0";
  std::vector<char> buf(1 << 17);
  uint64_t received = 0;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    received += static_cast<uint64_t>(n);
  }
  const double spent = std::chrono::duration<double>(Clock::now() - start).count();
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return std::to_string(static_cast<double>(received) / spent);
}

// Connections completed during `seconds` by kClientThreads threads: connect, one byte out, the
// byte back, the remote's end, then close with a reset (no TIME_WAIT pile-up). "COUNT FAILED".
std::string connections(double seconds) {
  std::atomic<uint64_t> done{0}, failed{0};
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < kClientThreads; ++t) {
    threads.emplace_back([&] {
      while (Clock::now() < until) {
        int fd = connectRemote();
        char back[8];
        bool ok = fd >= 0 && ::write(fd, "C", 1) == 1 && ::read(fd, back, sizeof back) == 1 &&
                  ::read(fd, back, sizeof back) == 0;
        if (fd >= 0) {
          linger reset{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          ::close(fd);
        }
        ++(ok ? done : failed);
      }
    });
  }
  for (auto& t : threads) t.join();
  return std::to_string(done.load()) + " " + std::to_string(failed.load());
}

std::string clientAnswer(const std::string& command) {
  const double seconds = std::atof(command.c_str() + command.find(' ') + 1);
  return command.rfind("bulk", 0) == 0 ? bulk(seconds) : connections(seconds);
}

// ---- the figures ----

struct Round {
  double bytesPerSecond = 0;
  double connectionsPerSecond = 0;
  double cpuMicrosPerConnection = 0;
  uint64_t failed = 0;
};

template <typename Cpu>
Round measure(const CommandedChild& client, double seconds, Cpu cpu) {
  Round r;
  r.bytesPerSecond = std::atof(client.ask("bulk " + std::to_string(seconds)).c_str());
  const double cpuBefore = cpu();
  unsigned long long done = 0, failed = 0;
  (void)std::sscanf(client.ask("conns " + std::to_string(seconds)).c_str(), "%llu %llu", &done, &failed);
  const double cpuSpent = cpu() - cpuBefore;
  r.connectionsPerSecond = static_cast<double>(done) / seconds;
  r.cpuMicrosPerConnection = done > 0 ? cpuSpent / static_cast<double>(done) * 1e6 : 0;
  r.failed = failed;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Summary {
  std::vector<double> bytes, conns, cpu;
  void add(const Round& r) {
    bytes.push_back(r.bytesPerSecond);
    conns.push_back(r.connectionsPerSecond);
    cpu.push_back(r.cpuMicrosPerConnection);
  }
  void print(const char* name) const {
    std::printf("  %-9s bulk %8.1f MB/s   %8.0f connections/s   relay CPU %6.1f µs per connection\n", name,
                median(bytes) / 1e6, median(conns), median(cpu));
  }
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  zundra::bench::RedirNetwork network("zundra-bench-tcp-far");
  zundra::testing::TestCgroup cgroup;
  if (std::string why = network.setUp("tcp", cgroup); !why.empty()) {
    std::fprintf(stderr, "bench_tcp_interception: %s\n", why.c_str());
    return 1;
  }
  // Children first, while this process has one thread.
  pid_t remote = network.forkInFar(serveRemote);
  CommandedChild viaRedir = CommandedChild::start(clientAnswer);
  CommandedChild viaOurs = CommandedChild::start(clientAnswer);
  int status = 0;
  {
    zundra::bench::RedirPeers peers(network, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the peers bind their ports

    zundra::bench::InterceptingRelay relay(cgroup.path(), viaOurs.pid);
    if (std::string why = relay.problem(); !why.empty()) {
      std::fprintf(stderr, "bench_tcp_interception: %s\n", why.c_str());
      status = 1;
    } else {
      std::printf("TCP through one ss-server (%s): %d rounds of %.1f s per figure, %d client threads for "
                  "connections\n",
                  zundra::bench::kNodeMethod, rounds, seconds, kClientThreads);
      // Both paths must work before they are timed.
      (void)viaRedir.ask("conns 0.2");
      (void)viaOurs.ask("conns 0.2");
      Summary redirFigures, ours;
      uint64_t failed = 0;
      for (int round = 0; round < rounds; ++round) {
        Round theirs = measure(viaRedir, seconds, [&] { return zundra::bench::processCpuSeconds(peers.redir); });
        Round mine = measure(viaOurs, seconds, [] { return zundra::bench::ownCpuSeconds(); });
        redirFigures.add(theirs);
        ours.add(mine);
        failed += theirs.failed + mine.failed;
      }
      redirFigures.print("ss-redir");
      ours.print("zundra");
      if (failed != 0) std::printf("  %llu connections failed\n", static_cast<unsigned long long>(failed));
      std::printf("ratio tcp_bulk_throughput %.2f\n", median(ours.bytes) / median(redirFigures.bytes));
      std::printf("ratio tcp_connections_per_s %.2f\n", median(ours.conns) / median(redirFigures.conns));
      std::printf("ratio tcp_cpu_per_connection %.2f\n", median(ours.cpu) / median(redirFigures.cpu));
    }
  }
  zundra::bench::endChildren({viaRedir, viaOurs});
  ::kill(remote, SIGKILL);
  ::waitpid(remote, nullptr, 0);
  return status;
}
