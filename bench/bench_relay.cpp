// The TCP relay beside ss-tunnel (the Shadowsocks server package's own client), through the
// same ss-server to the same target, in one run:
//   throughput   one and eight streams, upload and download, aes-256-gcm and chacha20-ietf-poly1305
//   connections  many short connections (eight at a time): connections per second and the time
//                from connect to the first byte back, p50 and p99
//   memory       10,000 idle relayed connections (--idle; each takes two descriptors in the relay,
//                ss-server and ss-tunnel, so the descriptor limit must allow twice as many):
//                resident memory per connection
// Our path: load client -> relay_host (the proxy engine, its connections redirected by
// prepareTCP records) -> ss-server -> target. Theirs: load client -> ss-tunnel -> ss-server ->
// target. The target sits at 198.51.100.1 in a private network namespace (the relay passes
// loopback destinations through untouched), so this needs root.
//
//   bench_relay [--seconds S] [--runs N] [--idle N] [--only throughput|connections|memory]
//               [--versus RELAY_HOST]
//
// Ends with one "ratio WHAT METHOD X" line per figure: conn/s, cpu/conn, ttfb-p50, ttfb-p99 and
// idle-memory. --versus runs another build of relay_host in the same rounds of the connections
// test (a change's before and after, under the same load) and adds "versus WHAT METHOD X" lines:
// this build against that one, read as the ratio lines are.

#include <sys/resource.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "load_target.h"
#include "support/child_process.h"
#include "support/private_network.h"
#include "support/proxy_peers.h"

namespace {

using namespace zundra;
using Clock = std::chrono::steady_clock;
using Socket = asio::ip::tcp::socket;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* kTargetIp = testing::kPrivateTargetIP;

struct Options {
  double seconds = 3;
  int runs = 3;
  int idle = 10000;
  std::string only;
  std::string versus;  // another relay_host build, measured beside this one
};

// The relay_host child and its line protocol.
class RelayHost {
 public:
  explicit RelayHost(const std::string& program = ZUNDRA_RELAY_HOST)
      : child_(testing::ChildProcess::start(program, {})) {
    if (!child_) return;
    auto ready = child_->readLine();
    if (ready && ready->rfind("ready ", 0) == 0) listener_ = std::stoi(ready->substr(6));
  }
  bool ok() const { return listener_ != 0; }
  int pid() const { return static_cast<int>(child_->pid()); }
  int listener() const { return listener_; }
  std::string ask(const std::string& line) {
    child_->writeLine(line);
    return child_->readLine(std::chrono::seconds(60)).value_or("");
  }
  // Records for the local ports, a thousand per line.
  void prepare(int64_t pid, int targetPort, const std::vector<int>& ports) {
    for (size_t at = 0; at < ports.size(); at += 1000) {
      std::ostringstream line;
      line << "prepare " << pid << " " << kTargetIp << " " << targetPort;
      for (size_t i = at; i < std::min(ports.size(), at + 1000); ++i) line << " " << ports[i];
      ask(line.str());
    }
  }
  ~RelayHost() {
    if (child_) {
      child_->writeLine("quit");
      child_->wait();
    }
  }

 private:
  std::unique_ptr<testing::ChildProcess> child_;
  int listener_ = 0;
};

// One path to the target: through the relay (records made for each connection's local port
// first) or through ss-tunnel.
struct Path {
  const char* name;
  RelayHost* relay = nullptr;  // null: ss-tunnel
  int64_t pid = 0;
  int port = 0;  // ss-tunnel's port, or the relay's listener
};

int residentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoi(line.c_str() + 6);
  }
  return 0;
}

// CPU time of all the process's threads so far, in nanoseconds.
uint64_t cpuNanos(int pid) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    uint64_t ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

template <typename Body>
void run(asio::io_context& io, Body&& body) {
  asio::co_spawn(io, std::forward<Body>(body), asio::detached);
  io.restart();
  io.run();
}

// Opens n sockets towards the path's port; for the relay each is bound first and recorded.
std::vector<Socket> openSockets(asio::io_context& io, Path& path, int targetPort, int n) {
  std::vector<Socket> sockets;
  std::vector<int> ports;
  for (int i = 0; i < n; ++i) {
    Socket s(io);
    s.open(asio::ip::tcp::v4());
    if (path.relay) {
      s.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
      ports.push_back(s.local_endpoint().port());
    }
    sockets.push_back(std::move(s));
  }
  if (path.relay) path.relay->prepare(path.pid, targetPort, ports);
  return sockets;
}

asio::awaitable<void> connectAll(std::vector<Socket>& sockets, int port) {
  const asio::ip::tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port));
  for (auto& s : sockets) {
    auto [ec] = co_await s.async_connect(to, kNoThrow);
    if (ec) std::fprintf(stderr, "connect: %s\n", ec.message().c_str());
    std::error_code ignored;
    s.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
}

double throughputOnce(asio::io_context& io, Path& path, bench::LoadTarget& target, int streams, char mode,
                      double seconds) {
  auto sockets = openSockets(io, path, target.port(), streams);
  run(io, [&]() -> asio::awaitable<void> { co_await connectAll(sockets, path.port); });
  uint64_t received = 0;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  auto pump = [&](Socket& s) -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(&mode, 1), kNoThrow);
    std::vector<uint8_t> buf(32768, 'z');
    while (Clock::now() < until) {
      if (mode == 'U') {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(buf), kNoThrow);
        if (ec) break;
      } else {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
        if (ec) break;
        received += n;
      }
    }
    std::error_code ignored;
    s.close(ignored);
  };
  const auto start = Clock::now();
  for (auto& s : sockets) asio::co_spawn(io, pump(s), asio::detached);
  io.restart();
  io.run();
  if (mode == 'U') return target.uploadRate();
  return received / std::chrono::duration<double>(Clock::now() - start).count();
}

struct RateOutcome {
  double cpuMicros = 0;  // CPU of the relay or ss-tunnel process per connection
  double perSecond = 0;
  double p50ms = 0;
  double p99ms = 0;
};

// Rounds of short connections, eight at a time, each as one request to a server that answers and
// hangs up: connect, one byte out, the first byte back, the server's end, then close with a
// reset (no TIME_WAIT pile-up). The records for a round are made before its clock starts.
RateOutcome connectionRate(asio::io_context& io, Path& path, bench::LoadTarget& target, double seconds,
                           int processPid) {
  constexpr int kBatch = 1000, kWorkers = 8;
  const uint64_t cpuBefore = cpuNanos(processPid);
  std::vector<double> ttfb;
  double spent = 0;
  size_t done = 0;
  const asio::ip::tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(path.port));
  while (spent < seconds) {
    auto sockets = openSockets(io, path, target.port(), kBatch);
    size_t next = 0;
    auto worker = [&]() -> asio::awaitable<void> {
      while (next < sockets.size()) {
        Socket& s = sockets[next++];
        const auto t0 = Clock::now();
        auto [ec] = co_await s.async_connect(to, kNoThrow);
        if (!ec) {
          std::error_code ignored;
          s.set_option(asio::ip::tcp::no_delay(true), ignored);
          const char hello[2] = {'C', 'x'};
          co_await asio::async_write(s, asio::buffer(hello), kNoThrow);
          char back[16];
          auto [rec, n] = co_await asio::async_read(s, asio::buffer(back, 1), kNoThrow);
          if (!rec) ttfb.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          while (!rec) std::tie(rec, n) = co_await s.async_read_some(asio::buffer(back), kNoThrow);
          s.set_option(asio::socket_base::linger(true, 0), ignored);
        }
        std::error_code ignored;
        s.close(ignored);
        ++done;
      }
    };
    const auto start = Clock::now();
    for (int w = 0; w < kWorkers; ++w) asio::co_spawn(io, worker(), asio::detached);
    io.restart();
    io.run();
    spent += std::chrono::duration<double>(Clock::now() - start).count();
  }
  RateOutcome out;
  out.cpuMicros = (cpuNanos(processPid) - cpuBefore) / 1e3 / static_cast<double>(done);
  out.perSecond = done / spent;
  std::sort(ttfb.begin(), ttfb.end());
  if (!ttfb.empty()) {
    out.p50ms = ttfb[ttfb.size() / 2];
    out.p99ms = ttfb[std::min(ttfb.size() - 1, ttfb.size() * 99 / 100)];
  }
  return out;
}

// Opens n connections, each carrying one byte there and back, and leaves them idle; returns the
// growth of the process's resident memory per connection in KiB.
double idleMemory(asio::io_context& io, Path& path, bench::LoadTarget& target, int n, int processPid) {
  const int before = residentKiB(processPid);
  std::vector<Socket> all;
  const asio::ip::tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(path.port));
  for (int at = 0; at < n; at += 1000) {
    auto sockets = openSockets(io, path, target.port(), std::min(1000, n - at));
    size_t next = 0;
    auto worker = [&]() -> asio::awaitable<void> {
      while (next < sockets.size()) {
        Socket& s = sockets[next++];
        auto [ec] = co_await s.async_connect(to, kNoThrow);
        if (ec) continue;
        const char hello[2] = {'E', 'x'};
        co_await asio::async_write(s, asio::buffer(hello), kNoThrow);
        char back = 0;
        co_await asio::async_read(s, asio::buffer(&back, 1), kNoThrow);
      }
    };
    for (int w = 0; w < 32; ++w) asio::co_spawn(io, worker(), asio::detached);
    io.restart();
    io.run();
    for (auto& s : sockets) all.push_back(std::move(s));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int after = residentKiB(processPid);
  for (auto& s : all) {
    std::error_code ignored;
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
  }
  return static_cast<double>(after - before) / n;
}

int openDescriptors(int pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

void waitForDescriptorsBelow(int pid, int count, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (openDescriptors(pid) >= count && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

std::string ratioLine(const char* what, const std::string& method, double x, const char* kind = "ratio") {
  char line[128];
  std::snprintf(line, sizeof line, "%s %s %s %.2f", kind, what, method.c_str(), x);
  return line;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Room for 10,000 idle relays: ss-server and ss-tunnel hold two descriptors for each. Raised
// before entering the namespace, where raising the hard limit is not allowed.
rlim_t raiseDescriptorLimit() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max = std::max<rlim_t>(files.rlim_max, 200000);
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  getrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur;
}

void tuneNamespace() {
  // The namespace's own settings, not the machine's: room for many short connections.
  std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "1024 65535";
  std::ofstream("/proc/sys/net/ipv4/tcp_tw_reuse") << "1";
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--seconds") opt.seconds = std::atof(argv[i + 1]);
    if (k == "--runs") opt.runs = std::atoi(argv[i + 1]);
    if (k == "--idle") opt.idle = std::atoi(argv[i + 1]);
    if (k == "--only") opt.only = argv[i + 1];
    if (k == "--versus") opt.versus = argv[i + 1];
  }
  const rlim_t descriptors = raiseDescriptorLimit();
  if (const int fits = static_cast<int>((descriptors - 256) / 2); opt.idle > fits) {
    std::printf("descriptor limit %llu: %d idle connections instead of %d\n",
                static_cast<unsigned long long>(descriptors), fits, opt.idle);
    opt.idle = fits;
  }
  if (std::string why = testing::enterPrivateNetwork(); !why.empty()) {
    std::fprintf(stderr, "bench_relay: %s\n", why.c_str());
    return 2;
  }
  tuneNamespace();
  bench::LoadTarget target(kTargetIp);
  testing::ProxyPeers peers;
  RelayHost relay;
  std::unique_ptr<RelayHost> other;
  if (!opt.versus.empty()) other = std::make_unique<RelayHost>(opt.versus);
  if (!relay.ok() || (other && !other->ok())) {
    std::fprintf(stderr, "bench_relay: relay_host did not start\n");
    return 1;
  }
  asio::io_context io;
  std::vector<std::string> ratioLines;
  std::vector<std::string> versusLines;
  std::printf("TCP relay vs ss-tunnel through the same ss-server; %u cores; %d runs of %.1f s, median\n",
              std::thread::hardware_concurrency(), opt.runs, opt.seconds);

  struct MethodPaths {
    std::string method;
    Path ours, theirs;
    int tunnelPid = 0;
    Path versus{"versus"};
  };
  std::vector<MethodPaths> methods;
  int64_t pid = 100;
  for (const char* method : {"aes-256-gcm", "chacha20-ietf-poly1305"}) {
    auto server = peers.shadowsocks(method);
    auto tunnel = peers.shadowsocksTunnel(method, target.port(), kTargetIp);
    if (!server || !tunnel) {
      std::fprintf(stderr, "%s: %s%s\n", method, server.unavailable.c_str(), tunnel.unavailable.c_str());
      return 1;
    }
    ++pid;
    std::string answer = relay.ask("assign " + std::to_string(pid) + " ss 127.0.0.1 " +
                                   std::to_string(server.endpoint.port) + " " + method + " " + server.endpoint.password);
    if (answer != "ok") {
      std::fprintf(stderr, "assign: %s\n", answer.c_str());
      return 1;
    }
    methods.push_back({method, Path{"relay", &relay, pid, relay.listener()},
                       Path{"ss-tunnel", nullptr, 0, tunnel.endpoint.port}, tunnel.pid});
    if (other) {
      answer = other->ask("assign " + std::to_string(pid) + " ss 127.0.0.1 " + std::to_string(server.endpoint.port) +
                          " " + method + " " + server.endpoint.password);
      if (answer != "ok") {
        std::fprintf(stderr, "assign (versus): %s\n", answer.c_str());
        return 1;
      }
      methods.back().versus = Path{"versus", other.get(), pid, other->listener()};
    }
  }

  if (opt.only.empty() || opt.only == "throughput") {
    std::printf("\nthroughput, Gbit/s\n%-24s %-8s %-9s %8s %10s %7s\n", "method", "streams", "direction", "relay",
                "ss-tunnel", "ratio");
    for (auto& m : methods) {
      for (int streams : {1, 8}) {
        for (char mode : {'U', 'D'}) {
          std::vector<double> ours, theirs;
          for (int r = 0; r < opt.runs; ++r) {  // interleaved, so drift in the machine's load hits both
            ours.push_back(throughputOnce(io, m.ours, target, streams, mode, opt.seconds));
            theirs.push_back(throughputOnce(io, m.theirs, target, streams, mode, opt.seconds));
          }
          double o = median(ours) * 8 / 1e9, t = median(theirs) * 8 / 1e9;
          std::printf("%-24s %-8d %-9s %8.2f %10.2f %7.2f\n", m.method.c_str(), streams,
                      mode == 'U' ? "upload" : "download", o, t, o / t);
          std::fflush(stdout);
        }
      }
    }
  }

  if (opt.only.empty() || opt.only == "connections") {
    std::printf("\nshort connections (8 at a time): per second, and ms from connect to the first byte back\n");
    std::printf("(the ratio row: relay / ss-tunnel for conn/s and CPU, ss-tunnel / relay for times, >= 1: not slower)\n");
    std::printf("%-24s %-10s %9s %8s %8s %12s\n", "method", "path", "conn/s", "p50 ms", "p99 ms", "CPU us/conn");
    auto medianOf = [](std::vector<RateOutcome> v) {
      RateOutcome out;
      auto pick = [&](auto field) {
        std::vector<double> x;
        for (const auto& r : v) x.push_back(r.*field);
        return median(x);
      };
      out.cpuMicros = pick(&RateOutcome::cpuMicros);
      out.perSecond = pick(&RateOutcome::perSecond);
      out.p50ms = pick(&RateOutcome::p50ms);
      out.p99ms = pick(&RateOutcome::p99ms);
      return out;
    };
    for (auto& m : methods) {
      std::vector<RateOutcome> ours, theirs, versus;
      for (int r = 0; r < opt.runs; ++r) {  // interleaved, as above
        ours.push_back(connectionRate(io, m.ours, target, opt.seconds, relay.pid()));
        theirs.push_back(connectionRate(io, m.theirs, target, opt.seconds, m.tunnelPid));
        if (other) versus.push_back(connectionRate(io, m.versus, target, opt.seconds, other->pid()));
      }
      RateOutcome o = medianOf(ours), t = medianOf(theirs);
      std::printf("%-24s %-10s %9.0f %8.3f %8.3f %12.1f\n", m.method.c_str(), "relay", o.perSecond, o.p50ms, o.p99ms,
                  o.cpuMicros);
      std::printf("%-24s %-10s %9.0f %8.3f %8.3f %12.1f\n", "", "ss-tunnel", t.perSecond, t.p50ms, t.p99ms,
                  t.cpuMicros);
      std::printf("%-24s %-10s %9.2f %8.2f %8.2f %12.2f\n", "", "ratio", o.perSecond / t.perSecond,
                  t.p50ms / o.p50ms, t.p99ms / o.p99ms, o.cpuMicros / t.cpuMicros);
      ratioLines.push_back(ratioLine("conn/s", m.method, o.perSecond / t.perSecond));
      ratioLines.push_back(ratioLine("cpu/conn", m.method, o.cpuMicros / t.cpuMicros));
      ratioLines.push_back(ratioLine("ttfb-p50", m.method, t.p50ms / o.p50ms));
      ratioLines.push_back(ratioLine("ttfb-p99", m.method, t.p99ms / o.p99ms));
      if (other) {
        RateOutcome v = medianOf(versus);
        std::printf("%-24s %-10s %9.0f %8.3f %8.3f %12.1f\n", "", "versus", v.perSecond, v.p50ms, v.p99ms,
                    v.cpuMicros);
        versusLines.push_back(ratioLine("conn/s", m.method, o.perSecond / v.perSecond, "versus"));
        versusLines.push_back(ratioLine("cpu/conn", m.method, o.cpuMicros / v.cpuMicros, "versus"));
        versusLines.push_back(ratioLine("ttfb-p50", m.method, v.p50ms / o.p50ms, "versus"));
        versusLines.push_back(ratioLine("ttfb-p99", m.method, v.p99ms / o.p99ms, "versus"));
      }
      std::fflush(stdout);
    }
  }

  if (opt.only.empty() || opt.only == "memory") {
    // Fresh processes, so memory freed by the earlier tests does not hide the growth.
    const std::string& method = methods.front().method;
    bench::LoadTarget idleTarget(kTargetIp);
    RelayHost freshRelay;
    auto server = peers.shadowsocks(method);
    auto tunnel = peers.shadowsocksTunnel(method, idleTarget.port(), kTargetIp);
    std::string answer = freshRelay.ask("assign 1 ss 127.0.0.1 " + std::to_string(server.endpoint.port) + " " + method +
                                        " " + server.endpoint.password);
    if (!freshRelay.ok() || !tunnel || answer != "ok") {
      std::fprintf(stderr, "memory: could not start fresh processes\n");
      return 1;
    }
    Path ours{"relay", &freshRelay, 1, freshRelay.listener()};
    Path theirs{"ss-tunnel", nullptr, 0, tunnel.endpoint.port};
    const int relayBefore = residentKiB(freshRelay.pid());
    double oursPer = idleMemory(io, ours, idleTarget, opt.idle, freshRelay.pid());
    const int relayWith = relayBefore + static_cast<int>(oursPer * opt.idle);
    // ss-server lets go of the closed connections only at its idle time-out; both paths share
    // it and its descriptor limit.
    waitForDescriptorsBelow(server.pid, 100, std::chrono::seconds(120));
    double theirsPer = idleMemory(io, theirs, idleTarget, opt.idle, tunnel.pid);
    std::printf("\n%d idle connections (%s): growth of resident memory per connection\n", opt.idle, method.c_str());
    std::printf("relay      %7.1f KiB (target at most 96 KiB; %d KiB before, %d KiB with them)\n", oursPer,
                relayBefore, relayWith);
    std::printf("ss-tunnel  %7.1f KiB\n", theirsPer);
    ratioLines.push_back(ratioLine("idle-memory", method, oursPer / theirsPer));
  }
  // One line per figure, for scripts: "ratio WHAT METHOD X" (conn/s, ttfb-p50 and ttfb-p99: at
  // least 1 means the relay is not behind; cpu/conn and idle-memory: relay / ss-tunnel).
  if (!ratioLines.empty()) std::printf("\n");
  for (const auto& line : ratioLines) std::printf("%s\n", line.c_str());
  for (const auto& line : versusLines) std::printf("%s\n", line.c_str());
  return 0;
}
