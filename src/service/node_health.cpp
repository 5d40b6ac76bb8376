/*
 * Measures a node in stages, each run as a coroutine that runProbe drives for a blocking caller.
 * TestNode looks up the region, times plain TCP connects, then runs the health probe for the
 * node's protocol and, only if that succeeds, the UDP probe. A failed connect skips the later
 * probes and clears older results. Stages report through return values: health texts come from the
 * probes, and timeouts keep a text of their own.
 */
#include "service/node_health.h"

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/go_format.h"
#include "base/strings.h"
#include "upstream/socks5_client.h"
#include "upstream/upstream_conn.h"
#include "service/host_region.h"
#include "service/node_upstream.h"
#include "service/probe_runner.h"
#include "service/udp_probe.h"
#include "ssproxy/method.h"

namespace zundra {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kConnectAttemptLimit = std::chrono::seconds(4);
constexpr int kConnectAttempts = 3;
constexpr auto kHealthLimit = std::chrono::seconds(6);

// CONNECT to 1.1.1.1:80 (address type IPv4).
constexpr uint8_t kHealthTarget[] = {0x01, 1, 1, 1, 1, 0x00, 0x50};
// On Shadowsocks the target address and an HTTP request make the first plaintext, 59 bytes.
constexpr auto kShadowsocksHealthRequest = [] {
  constexpr std::string_view request = "GET / HTTP/1.1\r\nHost: 1.1.1.1\r\nConnection: close\r\n\r\n";
  // The 7 target bytes and the 52 request bytes make 59; string_view::size leaves out the
  // terminating zero.
  std::array<uint8_t, sizeof kHealthTarget + request.size()> bytes{};
  std::copy(std::begin(kHealthTarget), std::end(kHealthTarget), bytes.begin());
  std::copy(request.begin(), request.end(), bytes.begin() + sizeof kHealthTarget);
  return bytes;
}();
static_assert(kShadowsocksHealthRequest.size() == 59);

// A timeout keeps its own text at whichever step it happens; other errors take the text of the
// step that failed.
std::string failureText(const Error& error, std::string_view otherwise) {
  return std::string(error.is(ErrorKind::Timeout) ? kHealthTimeout : otherwise);
}

// The host is held by reference across suspensions, so the caller must keep it alive until the
// coroutine ends.
asio::awaitable<Status> connectOnce(const std::string& host, int64_t port) {
  UpstreamConn conn(asio::ip::tcp::socket(co_await asio::this_coro::executor));
  conn.setDeadline(kConnectAttemptLimit);
  auto status = co_await conn.connect(host, static_cast<int>(port));
  conn.close();
  co_return status;
}

// The node is taken by value, so the coroutine frame owns its copy across suspensions.
asio::awaitable<std::string> socks5Health(NodeRecord node) {
  const ProxyConfig config = nodeProxyConfig(node);
  UpstreamConn conn(asio::ip::tcp::socket(co_await asio::this_coro::executor));
  // Set once before connecting, so connect, greeting and request share the six seconds.
  conn.setDeadline(kHealthLimit);
  if (auto s = co_await conn.connect(config.host, static_cast<int>(config.port)); !s) {
    co_return failureText(s.error(), kHealthUnreachable);
  }
  auto greeting = co_await socksGreet(conn, config);
  // A definite refusal is checked before the general status, so that its specific text isn't lost
  // in "检测失败".
  switch (greeting.refusal) {
    case SocksRefusal::Method: co_return "认证方式不支持";
    case SocksRefusal::CredentialsTooLong: co_return "账号或密码过长";
    case SocksRefusal::Login: co_return "认证失败";
    case SocksRefusal::None: break;
  }
  if (!greeting.status) co_return failureText(greeting.status.error(), "检测失败");
  SocksReplyHeader reply;
  auto bound = co_await socksRequest(conn, kSocksConnect, kHealthTarget, &reply);
  // The reply's code decides; the bound address after it does not matter here.
  if (!reply.received) co_return failureText(bound.error(), "检测失败");
  if (reply.version == 0x05 && reply.code == 0x00) co_return std::string(kHealthOk);
  // A refusal with code 5 reads "代理拒绝(05)". A reply with a version other than 5 also ends here,
  // even when its code is 0.
  co_return goFormat("代理拒绝(%02X)", reply.code);
}

asio::awaitable<std::string> shadowsocksHealth(NodeRecord node, ssproxy::MethodSpec method) {
  UpstreamConn conn(asio::ip::tcp::socket(co_await asio::this_coro::executor), method, node.password);
  conn.setDeadline(kHealthLimit);
  if (auto s = co_await conn.connect(node.host, static_cast<int>(node.port)); !s) {
    co_return failureText(s.error(), kHealthUnreachable);
  }
  // The target address and the request go out as one write.
  if (auto s = co_await conn.writeAll(kShadowsocksHealthRequest); !s) co_return failureText(s.error(), "SS 连接失败");
  RelayBuffer buffer;
  for (;;) {
    auto received = co_await conn.receive(buffer);
    if (!received) co_return failureText(received.error(), "SS 连接失败");
    // One byte of plaintext is enough; the HTTP answer is not examined. An empty receive goes
    // round again, and an error, the deadline's included, ends the wait.
    if (received->bytes > 0) co_return std::string(kHealthOk);
  }
}

}  // namespace

// Surrounding space and letter case don't matter. TestNode treats whatever fails this test, an
// empty protocol included, as SOCKS5.
bool isShadowsocksNode(const NodeRecord& node) { return equalsIgnoreCase(trimView(node.protocol), "shadowsocks"); }

ConnectLatency measureConnectLatency(std::stop_token stop, const std::string& host, int64_t port) {
  // Starts at -1, which is also the result when a stop was requested before the first attempt.
  ConnectLatency best;
  for (int attempt = 0; attempt < kConnectAttempts && !stop.stop_requested(); ++attempt) {
    const auto started = Clock::now();
    auto status = runProbe<Status>(stop, [&] { return connectOnce(host, port); });
    const auto elapsed = Clock::now() - started;
    if (!status || !*status) {
      // A missing result is not counted as a timeout; only a connect that itself timed out is.
      if (attempt == 0) return {-1, status && status->error().is(ErrorKind::Timeout)};
      continue;
    }
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // Later failures are skipped: 40 ms, a failure and 25 ms give 25.
    if (best.ms < 0 || ms < best.ms) best.ms = ms;
  }
  best.timedOut = false;
  return best;
}

std::string probeSocks5Health(std::stop_token stop, const NodeRecord& node) {
  return runProbe<std::string>(stop, [&] { return socks5Health(node); }).value_or("检测失败");
}

std::string probeShadowsocksHealth(std::stop_token stop, const NodeRecord& node) {
  auto method = ssproxy::LookupMethod(node.method);
  // An unknown method is refused before the probe opens a connection.
  if (!method) return "加密方式不支持";
  return runProbe<std::string>(stop, [&] { return shadowsocksHealth(node, *method); }).value_or("SS 连接失败");
}

NodeRecord TestNode(std::stop_token stop, NodeRecord node, const IPRegionDatabase* regions) {
  node.region = LookupHostRegion(stop, node.host, regions);
  const ConnectLatency latency = measureConnectLatency(stop, node.host, node.port);
  if (latency.ms < 0) {
    // The old latency must go, or an unreachable node would still show its last good figure.
    node.lastLatencyMs.reset();
    node.lastHealth = latency.timedOut ? kHealthTimeout : kHealthUnreachable;
    node.udpCapable = UdpCapability::UdpUnknown;
    return node;
  }
  node.lastLatencyMs = latency.ms;
  node.lastHealth = isShadowsocksNode(node) ? probeShadowsocksHealth(stop, node) : probeSocks5Health(stop, node);
  // UDP is tried only on a healthy node; otherwise the capability becomes unknown instead of
  // keeping its earlier value.
  node.udpCapable = node.lastHealth == kHealthOk ? probeUDPCapability(stop, node) : UdpCapability::UdpUnknown;
  return node;
}

}  // namespace zundra
