// The UDP relay beside ss-redir -u, one run side by side: datagrams per second through one
// association (64 and 1200 byte payloads), ping-pong round trips (p50, p99) and the relay's CPU
// per datagram. Both relays carry a client's datagrams to an echo at 198.51.100.1 through the
// same ss-server; ours intercepts with the Linux driver's eBPF programs, ss-redir with nftables
// TPROXY rules. Everything runs in a private network namespace, with the echo and ss-server in a
// second one behind a veth pair, so 198.51.100.1 is not an address of the relays' namespace
// (ss-redir answers from a transparent socket bound to it).
//
//   bench_udp_relay [round trips per figure]    (root)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "redir_network.h"

namespace {

using Clock = std::chrono::steady_clock;

using zundra::bench::CommandedChild;
using zundra::bench::kNodeIp;
using zundra::bench::kNodeMethod;
using zundra::bench::kNodePassword;
using zundra::bench::kNodePort;
constexpr const char* kEchoIp = zundra::bench::kRemoteIp;
constexpr int kEchoPort = zundra::bench::kRemotePort;

// Echoes datagrams at kEchoIp:kEchoPort inside the far namespace, until killed.
void serveEcho() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kEchoPort);
  ::inet_pton(AF_INET, kEchoIp, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
  static char buf[65536];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n > 0) ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// ---- the client: a process of its own (the relay never intercepts its own process) ----

// Keeps `window` datagrams in flight; a reply lets the next one go. Datagrams per second that
// came back, and how many were lost.
std::string throughput(int fd, const sockaddr_in& to, size_t size, int count) {
  std::vector<char> payload(size, 'x');
  static char buf[65536];
  const int window = 32;
  int sent = 0, received = 0, lost = 0;
  auto start = Clock::now();
  for (; sent < window && sent < count; ++sent)
    ::sendto(fd, payload.data(), size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  while (received + lost < count) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      // A lost datagram: count what is missing and fill the window again.
      lost += sent - received - lost;
      for (int i = 0; i < window && sent < count; ++i, ++sent)
        ::sendto(fd, payload.data(), size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      continue;
    }
    ++received;
    if (sent < count) {
      ::sendto(fd, payload.data(), size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      ++sent;
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::ostringstream out;
  out << received / seconds << " " << lost << " " << received;
  return out.str();
}

std::string roundTrips(int fd, const sockaddr_in& to, int count) {
  char payload[64] = {};
  static char buf[65536];
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (::recv(fd, buf, sizeof buf, 0) < 0) continue;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return "0 0";
  std::ostringstream out;
  out << micros[micros.size() / 2] << " " << micros[micros.size() * 99 / 100];
  return out.str();
}

// Answers "rtt SIZE COUNT" and "tput SIZE COUNT", each on a fresh socket (one association).
std::string clientAnswer(const std::string& command) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kEchoPort);
  ::inet_pton(AF_INET, kEchoIp, &to.sin_addr);
  char op[16] = {};
  size_t size = 0;
  int count = 0;
  if (std::sscanf(command.c_str(), "%15s %zu %d", op, &size, &count) != 3) ::_exit(0);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval wait{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string answer = std::string(op) == "rtt" ? roundTrips(fd, to, count) : throughput(fd, to, size, count);
  ::close(fd);
  return answer;
}

struct Figures {
  double perSecond64 = 0, perSecond1200 = 0, p50 = 0, p99 = 0, cpuPerDatagram = 0;
};

// All figures through one client; `cpu` reads the relay's CPU seconds so far.
template <typename Cpu>
Figures measure(const char* name, const CommandedChild& client, int count, Cpu cpu) {
  Figures f;
  // The path must work before it is timed.
  if (std::string first = client.ask("rtt 64 3"); first.rfind("0 ", 0) == 0) {
    std::printf("  %-9s no reply through the relay\n", name);
    return f;
  }
  (void)client.ask("tput 64 2000");  // warms the association up
  int carried = 0;
  const double cpuBefore = cpu();
  for (size_t size : {size_t{64}, size_t{1200}}) {
    std::istringstream r(client.ask("tput " + std::to_string(size) + " " + std::to_string(count)));
    double perSecond = 0;
    int lost = 0, received = 0;
    r >> perSecond >> lost >> received;
    carried += received;
    (size == 64 ? f.perSecond64 : f.perSecond1200) = perSecond;
    std::printf("  %-9s %4zu B: %9.0f datagrams/s (%d lost)\n", name, size, perSecond, lost);
  }
  f.cpuPerDatagram = (cpu() - cpuBefore) / carried * 1e6;
  std::istringstream r(client.ask("rtt 64 " + std::to_string(count / 4)));
  r >> f.p50 >> f.p99;
  std::printf("  %-9s round trip p50 %.1f µs, p99 %.1f µs; relay CPU %.2f µs per datagram\n", name, f.p50, f.p99,
              f.cpuPerDatagram);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  zundra::bench::RedirNetwork network("zundra-bench-udp-far");
  zundra::testing::TestCgroup cgroup;
  if (std::string why = network.setUp("udp", cgroup); !why.empty()) {
    std::fprintf(stderr, "bench_udp_relay: %s\n", why.c_str());
    return 1;
  }
  // Children first, while this process has one thread.
  pid_t echo = network.forkInFar(serveEcho);
  CommandedChild viaRedir = CommandedChild::start(clientAnswer);
  CommandedChild viaOurs = CommandedChild::start(clientAnswer);
  int status = 0;
  {
    zundra::bench::RedirPeers peers(network, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the peers bind their ports

    ::setenv("ZUNDRA_UDP_MODE", "proxy", 1);
    zundra::bench::InterceptingRelay relay(cgroup.path(), viaOurs.pid);
    if (std::string why = relay.problem(); !why.empty()) {
      std::fprintf(stderr, "bench_udp_relay: %s\n", why.c_str());
      status = 1;
    } else {
      std::printf("UDP relay through one association, %d datagrams per figure, same ss-server (%s)\n", count,
                  kNodeMethod);
      Figures redirFigures =
          measure("ss-redir", viaRedir, count, [&] { return zundra::bench::processCpuSeconds(peers.redir); });
      Figures ours = measure("zundra", viaOurs, count, [] { return zundra::bench::ownCpuSeconds(); });
      std::printf("ratio udp_datagrams_per_s_64 %.2f\n", ours.perSecond64 / redirFigures.perSecond64);
      std::printf("ratio udp_datagrams_per_s_1200 %.2f\n", ours.perSecond1200 / redirFigures.perSecond1200);
      std::printf("ratio udp_rtt_p50 %.2f\n", ours.p50 / redirFigures.p50);
      std::printf("ratio udp_rtt_p99 %.2f\n", ours.p99 / redirFigures.p99);
      std::printf("ratio udp_cpu_per_datagram %.2f\n", ours.cpuPerDatagram / redirFigures.cpuPerDatagram);
    }
  }
  zundra::bench::endChildren({viaRedir, viaOurs});
  ::kill(echo, SIGKILL);
  ::waitpid(echo, nullptr, 0);
  return status;
}
