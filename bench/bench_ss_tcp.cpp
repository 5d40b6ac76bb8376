// One TCP connection through a real ss-server, with our client beside ss-tunnel (the server
// package's own client) through the same server in the same run: upload and download, for
// aes-256-gcm and chacha20-ietf-poly1305. Our client encrypts in place as the relay does;
// ss-tunnel gets plain bytes from this program over loopback. Prints the median of several
// runs and the ratio ours / ss-tunnel.
//
//   bench_ss_tcp [seconds per run, default 3] [runs, default 3]

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "load_target.h"
#include "upstream/upstream_dialer.h"
#include "support/proxy_peers.h"

namespace {

using namespace zundra;
using bench::LoadTarget;
using Clock = std::chrono::steady_clock;
// Completes each awaited call with a tuple whose first element is the error code, so a peer that
// hangs up ends a loop through a plain test instead of an exception.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kBlock = 32768;

// Blocks until the coroutine and everything it waits for has finished, because io.run() returns
// only when no work is left. That is what lets the bodies below capture the caller's locals by
// reference and write their result into them.
template <typename Body>
void run(Body&& body) {
  asio::io_context io;
  asio::co_spawn(io, std::forward<Body>(body), asio::detached);
  io.run();
}

// Ours: dial the node, ask for the sink, then stream for `seconds`.
double oursOnce(const ProxyConfig& node, LoadTarget& sink, char mode, double seconds) {
  double rate = 0;
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await dialShadowsocks(node);
    if (!conn) {
      // A failed dial leaves rate at 0, and in a download run that 0 enters the median like any
      // other figure.
      std::fprintf(stderr, "dial: %s\n", conn.error().text().c_str());
      co_return;
    }
    // The server, not this process, connects to this loopback address, so the sink has to run on
    // the server's own machine.
    const uint8_t ip[4] = {127, 0, 0, 1};
    (void)co_await requestTCP(**conn, *encodeTarget(ip, sink.port()), node);
    (*conn)->clearDeadline();
    (void)co_await (*conn)->writeAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&mode), 1));
    RelayBuffer buffer;
    std::memset(buffer.bytes().data(), 'y', buffer.bytes().size());
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    if (mode == 'U') {
      size_t fill = 0;
      // Sums the payload room of all send regions, so every sendRead below sends a full buffer.
      // The buffer is filled once, outside the timed loop; later rounds send whatever bytes the
      // encryption in place left there, as only their number matters.
      for (auto region : (*conn)->sendRegions(buffer)) fill += region.size();
      while (Clock::now() < until) {
        auto out = co_await (*conn)->sendRead(buffer, fill);
        if (!out.status) break;
      }
      (*conn)->close();
      co_return;
    }
    // Upload never gets here: its rate stays 0 and the sink's own figure is returned instead, read
    // after the connection has closed.
    uint64_t bytes = 0;
    const auto start = Clock::now();
    while (Clock::now() < until) {
      auto r = co_await (*conn)->receive(buffer);
      if (!r) break;
      bytes += r->bytes;
    }
    // Divides by the time really spent, not by `seconds`, since the clock is checked only between
    // receives and the last one can overrun. With 3 s asked and 3.1 s spent, the divisor is 3.1.
    rate = bytes / std::chrono::duration<double>(Clock::now() - start).count();
    (*conn)->close();
  });
  return mode == 'U' ? sink.uploadRate() : rate;
}

// ss-tunnel: plain bytes to its local port.
double tunnelOnce(int tunnelPort, LoadTarget& sink, char mode, double seconds) {
  double rate = 0;
  run([&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(tunnelPort)},
                                         kNoThrow);
    if (ec) co_return;
    // The same mode byte that oursOnce sends, but in plain form: ss-tunnel does the encryption and
    // already knows the target.
    co_await asio::async_write(s, asio::buffer(&mode, 1), kNoThrow);
    std::vector<uint8_t> buf(kBlock, 'y');
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    if (mode == 'U') {
      while (Clock::now() < until) {
        // Returns only once the whole block is written or an error occurs, whereas the read in the
        // download loop returns with whatever has arrived, hence its count by r.
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf), kNoThrow);
        if (wec) break;
      }
      s.close();
      co_return;
    }
    uint64_t bytes = 0;
    const auto start = Clock::now();
    while (Clock::now() < until) {
      auto [rec, r] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
      if (rec) break;
      bytes += r;
    }
    rate = bytes / std::chrono::duration<double>(Clock::now() - start).count();
    s.close();
  });
  return mode == 'U' ? sink.uploadRate() : rate;
}

// Takes a copy, so sorting leaves the caller's list in run order. An even count gives the upper of
// the two middle values: for four runs, index 2, the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  testing::ProxyPeers peers;
  LoadTarget sink;
  std::printf("one TCP connection through ss-server, %d runs of %.1f s, median; %u cores\n", runs, seconds,
              std::thread::hardware_concurrency());
  std::printf("%-24s %-9s %12s %14s %8s\n", "method", "direction", "ours Gbit/s", "ss-tunnel Gbit/s", "ratio");
  for (const char* method : {"aes-256-gcm", "chacha20-ietf-poly1305"}) {
    auto server = peers.shadowsocks(method);
    // The tunnel's target is fixed when it starts, so it is given the sink's port here and both
    // clients end at the same sink.
    auto tunnel = peers.shadowsocksTunnel(method, sink.port());
    // Without either peer there is nothing to compare, so the method is skipped and the next one
    // still runs.
    if (!server || !tunnel) {
      std::printf("%s: peers unavailable: %s%s\n", method, server.unavailable.c_str(), tunnel.unavailable.c_str());
      continue;
    }
    ProxyConfig node;
    node.protocol = NodeProtocol::Shadowsocks;
    node.host = server.endpoint.host;
    node.port = server.endpoint.port;
    node.password = server.endpoint.password;
    node.method = method;
    for (char mode : {'U', 'D'}) {
      std::vector<double> ours, theirs;
      for (int r = 0; r < runs; ++r) {  // interleaved, so drift in the machine's load hits both
        // Each call closes its connection before the next one starts, so the upload figure is read
        // from the shared sink between connections.
        ours.push_back(oursOnce(node, sink, mode, seconds));
        theirs.push_back(tunnelOnce(tunnel.endpoint.port, sink, mode, seconds));
      }
      // Bytes per second to Gbit/s: 250e6 bytes/s * 8 / 1e9 = 2.00.
      double o = median(ours) * 8 / 1e9, t = median(theirs) * 8 / 1e9;
      std::printf("%-24s %-9s %12.2f %14.2f %8.2f\n", method, mode == 'U' ? "upload" : "download", o, t,
                  t > 0 ? o / t : 0.0);
    }
  }
  return 0;
}
