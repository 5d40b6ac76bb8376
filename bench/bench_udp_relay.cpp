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
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proxyhost/linux/linux_driver.h"
#include "proxyhost/proxy_engine.h"
#include "support/test_cgroup.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char* const kFar = "zundra-bench-udp-far";
const char* const kEchoIp = "198.51.100.1";
const char* const kNodeIp = "10.200.0.2";
const char* const kPassword = "zundra-bench-pass";
const char* const kMethod = "chacha20-ietf-poly1305";
constexpr int kEchoPort = 7000;
constexpr int kNodePort = 8388;
constexpr int kRedirPort = 1090;

bool sh(const std::string& command) {
  if (std::system(command.c_str()) == 0) return true;
  std::fprintf(stderr, "bench_udp_relay: failed: %s\n", command.c_str());
  return false;
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Echoes datagrams at kEchoIp:kEchoPort inside the far namespace, until killed.
pid_t startEcho() {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int ns = ::open((std::string("/run/netns/") + kFar).c_str(), O_RDONLY);
  if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(1);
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

struct Client {
  pid_t pid = -1;
  int commands = -1;
  int results = -1;
};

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

Client startClient() {
  int commands[2], results[2];
  // Close-on-exec: the peers started later must not keep the pipes open.
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(results, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(commands[0]);
    ::close(results[1]);
    return {pid, commands[1], results[0]};
  }
  ::close(commands[1]);
  ::close(results[0]);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kEchoPort);
  ::inet_pton(AF_INET, kEchoIp, &to.sin_addr);
  FILE* in = ::fdopen(commands[0], "r");
  char line[128];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    char op[16] = {};
    size_t size = 0;
    int count = 0;
    if (std::sscanf(line, "%15s %zu %d", op, &size, &count) != 3) break;
    // A fresh socket per figure: one association each.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval wait{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string answer = std::string(op) == "rtt" ? roundTrips(fd, to, count) : throughput(fd, to, size, count);
    ::close(fd);
    answer += "\n";
    (void)::write(results[1], answer.data(), answer.size());
  }
  ::_exit(0);
}

std::string ask(const Client& c, const std::string& command) {
  std::string line = command + "\n";
  (void)::write(c.commands, line.data(), line.size());
  std::string answer;
  char ch = 0;
  while (::read(c.results, &ch, 1) == 1 && ch != '\n') answer.push_back(ch);
  return answer;
}

double ownCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Figures {
  double perSecond64 = 0, perSecond1200 = 0, p50 = 0, p99 = 0, cpuPerDatagram = 0;
};

// All figures through one client; `cpu` reads the relay's CPU seconds so far.
template <typename Cpu>
Figures measure(const char* name, const Client& client, int count, Cpu cpu) {
  Figures f;
  // The path must work before it is timed.
  if (std::string first = ask(client, "rtt 64 3"); first.rfind("0 ", 0) == 0) {
    std::printf("  %-9s no reply through the relay\n", name);
    return f;
  }
  (void)ask(client, "tput 64 2000");  // warms the association up
  int carried = 0;
  const double cpuBefore = cpu();
  for (size_t size : {size_t{64}, size_t{1200}}) {
    std::istringstream r(ask(client, "tput " + std::to_string(size) + " " + std::to_string(count)));
    double perSecond = 0;
    int lost = 0, received = 0;
    r >> perSecond >> lost >> received;
    carried += received;
    (size == 64 ? f.perSecond64 : f.perSecond1200) = perSecond;
    std::printf("  %-9s %4zu B: %9.0f datagrams/s (%d lost)\n", name, size, perSecond, lost);
  }
  f.cpuPerDatagram = (cpu() - cpuBefore) / carried * 1e6;
  std::istringstream r(ask(client, "rtt 64 " + std::to_string(count / 4)));
  r >> f.p50 >> f.p99;
  std::printf("  %-9s round trip p50 %.1f µs, p99 %.1f µs; relay CPU %.2f µs per datagram\n", name, f.p50, f.p99,
              f.cpuPerDatagram);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("bench_udp_relay: a private network namespace needs root");
    return 1;
  }
  const std::string far = kFar;
  (void)std::system(("ip netns del " + far + " 2>/dev/null").c_str());
  if (!sh("ip link set lo up") || !sh("ip netns add " + far) ||
      !sh("ip link add zb-near type veth peer name zb-far netns " + far) ||
      !sh("ip addr add 10.200.0.1/24 dev zb-near && ip link set zb-near up") ||
      !sh("ip route add 198.51.100.0/24 via " + std::string(kNodeIp)) ||
      !sh("ip -n " + far + " link set lo up && ip -n " + far + " addr add " + kEchoIp + "/32 dev lo") ||
      !sh("ip -n " + far + " addr add " + kNodeIp + "/24 dev zb-far && ip -n " + far + " link set zb-far up") ||
      // ss-redir's way in: datagrams to the echo are marked, routed to lo and taken by TPROXY.
      !sh("ip rule add fwmark 0x1 lookup 100 && ip route add local 0.0.0.0/0 dev lo table 100") ||
      !sh("nft -f - <<'EOF'\ntable ip zundra_bench {\n chain out {\n  type route hook output priority -150; policy "
          "accept;\n  ip daddr " + std::string(kEchoIp) + " udp dport " + std::to_string(kEchoPort) +
          " meta mark set 0x1\n }\n chain pre {\n  type filter hook prerouting priority -150; policy accept;\n"
          "  iif \"lo\" meta mark 0x1 meta l4proto udp tproxy to 127.0.0.1:" + std::to_string(kRedirPort) +
          " accept\n }\n}\nEOF")) {
    (void)std::system(("ip netns del " + far).c_str());
    return 1;
  }
  zundra::testing::TestCgroup cgroup;
  if (std::string why = cgroup.enter(); !why.empty()) {
    std::fprintf(stderr, "bench_udp_relay: %s\n", why.c_str());
    (void)std::system(("ip netns del " + far).c_str());
    return 1;
  }
  // Children first, while this process has one thread.
  pid_t echo = startEcho();
  Client viaRedir = startClient();
  Client viaOurs = startClient();
  pid_t server = spawn({"ip", "netns", "exec", far, "ss-server", "-s", kNodeIp, "-p", std::to_string(kNodePort), "-k",
                        kPassword, "-m", kMethod, "-u", "--mtu", "65535"});
  pid_t redir = spawn({"ss-redir", "-s", kNodeIp, "-p", std::to_string(kNodePort), "-l", std::to_string(kRedirPort),
                       "-b", "127.0.0.1", "-k", kPassword, "-m", kMethod, "-U"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the peers bind their ports

  ::setenv("ZUNDRA_UDP_MODE", "proxy", 1);
  ::setenv("ZUNDRA_CGROUP", cgroup.path().c_str(), 1);
  int status = 0;
  {
    zundra::ProxyEngine engine([](zundra::InterceptionEvents& e) { return zundra::newLinuxNetFilterDriver(e); });
    zundra::ProxyConfig node;
    node.protocol = zundra::NodeProtocol::Shadowsocks;
    node.host = kNodeIp;
    node.port = kNodePort;
    node.password = kPassword;
    node.method = kMethod;
    zundra::Status s = engine.start();
    if (s) s = engine.setPolicy({}, false);
    if (s) s = engine.addAssignment(viaOurs.pid, 1, node);
    if (!s) {
      std::fprintf(stderr, "bench_udp_relay: %s\n", s.error().text().c_str());
      status = 1;
    } else {
      std::printf("UDP relay through one association, %d datagrams per figure, same ss-server (%s)\n", count, kMethod);
      Figures redirFigures = measure("ss-redir", viaRedir, count, [&] { return processCpuSeconds(redir); });
      Figures ours = measure("zundra", viaOurs, count, [] { return ownCpuSeconds(); });
      std::printf("ratio udp_datagrams_per_s_64 %.2f\n", ours.perSecond64 / redirFigures.perSecond64);
      std::printf("ratio udp_datagrams_per_s_1200 %.2f\n", ours.perSecond1200 / redirFigures.perSecond1200);
      std::printf("ratio udp_rtt_p50 %.2f\n", ours.p50 / redirFigures.p50);
      std::printf("ratio udp_rtt_p99 %.2f\n", ours.p99 / redirFigures.p99);
      std::printf("ratio udp_cpu_per_datagram %.2f\n", ours.cpuPerDatagram / redirFigures.cpuPerDatagram);
    }
    engine.close();
  }
  // The second client holds a copy of the first one's command pipe: close both, then wait.
  for (const Client& c : {viaRedir, viaOurs}) ::close(c.commands);
  for (const Client& c : {viaRedir, viaOurs}) ::waitpid(c.pid, nullptr, 0);
  stop(redir);
  stop(server);
  ::kill(echo, SIGKILL);
  ::waitpid(echo, nullptr, 0);
  (void)std::system(("ip netns del " + far).c_str());
  return status;
}
