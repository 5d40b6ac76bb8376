/*
 * Decides whether a node relays UDP by sending a DNS query through it and checking what returns.
 * probeUDPCapability sets a deadline for each attempt, and the protocol selects the path: SOCKS5
 * first negotiates a relay address over TCP, Shadowsocks resolves the node's own address. Both
 * then share exchangeDatagram. Each attempt ends in an AttemptOutcome, from which the caller
 * chooses between a verdict, a second attempt and giving up as unknown.
 */
#include "service/udp_probe.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <random>

#include "base/sync.h"
#include "upstream/net_error.h"
#include "upstream/socks5_client.h"
#include "upstream/upstream_conn.h"
#include "upstream/upstream_dialer.h"
#include "service/node_upstream.h"
#include "service/probe_runner.h"
#include "ssproxy/method.h"

namespace zundra {

namespace {

using Clock = std::chrono::steady_clock;
// Completions carry their error code as a value next to the result, so failed I/O does not throw
// in these coroutines.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
// A first attempt that uses its full 2 s and the 1.5 s pause leave 1 s of this for the second.
constexpr auto kOverallLimit = std::chrono::milliseconds(4500);
constexpr auto kAttemptLimit = std::chrono::seconds(2);
constexpr auto kPauseBetweenAttempts = std::chrono::milliseconds(1500);
// 1.1.1.1 port 53 in the address form of both transports.
constexpr uint8_t kDNSServer[] = {0x01, 1, 1, 1, 1, 0x00, 0x35};
// UDP ASSOCIATE from 0.0.0.0:0 (address type IPv4).
constexpr uint8_t kAssociateFrom[] = {0x01, 0, 0, 0, 0, 0, 0};

// One attempt: supported implies definitive; definitive without support is a refusal.
struct AttemptOutcome {
  bool supported = false;
  bool definitive = false;
  Error error;
};

// One generator per thread, seeded on first use, so concurrent probes need no lock.
std::mt19937& randomSource() {
  thread_local std::mt19937 source(std::random_device{}());
  return source;
}

// The receive and a timer run side by side, and whichever finishes first cancels the other.
asio::awaitable<Result<size_t>> receiveBefore(asio::ip::udp::socket& socket, std::span<uint8_t> buffer,
                                              Clock::time_point deadline) {
  asio::steady_timer timer(socket.get_executor(), deadline);
  bool expired = false;
  timer.async_wait([&](const std::error_code& ec) {
    if (ec) return;  // cancelled: the receive ended first
    expired = true;
    socket.cancel();
  });
  auto [ec, n] = co_await socket.async_receive(asio::buffer(buffer.data(), buffer.size()), kNoThrow);
  timer.cancel();
  // A receive cancelled by the timer reports only an abort. The flag turns that into a time-out,
  // the one error that earns another attempt.
  if (ec) co_return expired ? timeoutError() : netError(ec);
  co_return n;
}

// Sends the query through the node's datagram form to `relay` and checks the one answer.
asio::awaitable<AttemptOutcome> exchangeDatagram(const ProxyConfig& config, const asio::ip::udp::endpoint& relay,
                                                 Clock::time_point deadline) {
  const DNSProbe probe = buildDNSProbe();
  auto packet = encodeUpstreamUDP(kDNSServer, probe.bytes, config);
  if (!packet) co_return AttemptOutcome{false, false, packet.error()};
  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  socket.open(relay.protocol(), ec);
  // Connecting a UDP socket sends nothing; it fixes the peer, so datagrams from other addresses
  // are not delivered.
  if (!ec) socket.connect(relay, ec);
  if (ec) co_return AttemptOutcome{false, false, netError(ec)};
  // The lookup or handshake before this may already have used up the time.
  if (Clock::now() >= deadline) co_return AttemptOutcome{false, false, timeoutError()};
  auto [sec, sent] = co_await socket.async_send(asio::buffer(*packet), kNoThrow);
  if (sec) co_return AttemptOutcome{false, false, netError(sec)};
  // 65535 is the largest length a UDP header can state, so no answer is cut short.
  std::vector<uint8_t> buffer(65535);
  auto received = co_await receiveBefore(socket, buffer, deadline);
  if (!received) co_return AttemptOutcome{false, false, received.error()};
  auto reply = decodeUpstreamUDP(std::span<uint8_t>(buffer.data(), *received), config);
  if (!reply) co_return AttemptOutcome{false, false, reply.error()};
  if (!isDNSAnswer(reply->rest, probe.id)) {
    co_return AttemptOutcome{false, false,
                             Error(config.protocol == NodeProtocol::Shadowsocks ? "Shadowsocks UDP 响应不是预期的 DNS 应答"
                                                                                 : "SOCKS5 UDP 响应不是预期的 DNS 应答")};
  }
  co_return AttemptOutcome{true, true, Error()};
}

// The coroutine takes its own copy of the configuration, so its frame does not depend on the
// caller's object across suspensions.
asio::awaitable<AttemptOutcome> probeSOCKS5UDP(ProxyConfig config, Clock::time_point deadline) {
  UpstreamConn control(asio::ip::tcp::socket(co_await asio::this_coro::executor));
  // The connection is given the time left, not the absolute time point, so the TCP connect and
  // handshake draw on the same attempt limit as the datagram.
  control.setDeadline(deadline - Clock::now());
  if (auto s = co_await control.connect(config.host, static_cast<int>(config.port)); !s) {
    co_return AttemptOutcome{false, false, s.error()};
  }
  auto greeting = co_await socksGreet(control, config);
  if (!greeting.status) co_return AttemptOutcome{false, false, greeting.status.error()};
  auto bound = co_await socksRequest(control, kSocksUdpAssociate, kAssociateFrom);
  if (!bound) {
    // A reply with an error code is the node's answer: it does not relay UDP.
    co_return AttemptOutcome{false, isSocksReplyError(bound.error()), bound.error()};
  }
  auto relay = resolveUDPRelay(control, *bound);
  if (!relay) co_return AttemptOutcome{false, false, relay.error()};
  // The association lives as long as the control connection, which stays open until here.
  auto outcome = co_await exchangeDatagram(config, *relay, deadline);
  control.close();
  co_return outcome;
}

asio::awaitable<AttemptOutcome> probeShadowsocksUDP(ProxyConfig config, Clock::time_point deadline) {
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(config.host, std::to_string(config.port), kNoThrow);
  if (rec) co_return AttemptOutcome{false, false, netError(rec).wrap("lookup " + config.host)};
  if (endpoints.empty()) co_return AttemptOutcome{false, false, Error("lookup " + config.host + ": no such host")};
  // Only the first resolved address is tried.
  co_return co_await exchangeDatagram(config, endpoints.begin()->endpoint(), deadline);
}

AttemptOutcome probeUDPOnce(std::stop_token stop, const NodeRecord& node, Clock::time_point deadline) {
  const ProxyConfig config = nodeProxyConfig(node);
  if (config.protocol == NodeProtocol::Shadowsocks) {
    // An unknown method fails before anything is sent; its error is no time-out.
    if (auto method = ssproxy::LookupMethod(config.method); !method) return {false, false, method.error()};
  }
  auto outcome = runProbe<AttemptOutcome>(stop, [&] {
    return config.protocol == NodeProtocol::Shadowsocks ? probeShadowsocksUDP(config, deadline)
                                                        : probeSOCKS5UDP(config, deadline);
  });
  // When runProbe yields no outcome, the attempt counts as cancelled and not as an answer from the
  // node.
  return outcome.value_or(AttemptOutcome{false, false, canceledError()});
}

bool isTimeout(const Error& error) { return error.is(ErrorKind::Timeout); }

}  // namespace

// Support or a refusal settles the matter at once, and an error other than a time-out gives
// unknown without a retry. Only a time-out leads to the second attempt, because a single datagram
// may simply have been lost.
UdpCapability probeUDPCapability(std::stop_token stop, const NodeRecord& node) {
  const auto overall = Clock::now() + kOverallLimit;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) {
      // There is no point in pausing if the limit would pass meanwhile: an attempt ending 3 s or
      // more after the start leaves no room for another.
      if (Clock::now() + kPauseBetweenAttempts >= overall) return UdpCapability::UdpUnknown;
      if (!sleepFor(stop, kPauseBetweenAttempts)) return UdpCapability::UdpUnknown;
    }
    // A second attempt starting at 3.5 s would run to 5.5 s; the overall limit cuts it to 4.5 s.
    const auto deadline = std::min(Clock::now() + kAttemptLimit, overall);
    const AttemptOutcome outcome = probeUDPOnce(stop, node, deadline);
    if (outcome.supported) return UdpCapability::UdpSupported;
    if (outcome.definitive) return UdpCapability::UdpUnsupported;
    if (!isTimeout(outcome.error)) return UdpCapability::UdpUnknown;
  }
  // Reached only when both attempts timed out: repeated silence is taken as no UDP support.
  return UdpCapability::UdpUnsupported;
}

// Writes each label behind its length and closes with a zero byte: "ab.probe" becomes 2 a b 5 p r
// o b e 0. DNS allows at most 63 bytes in a label; the ones from buildDNSProbe have 8 and 5.
std::vector<uint8_t> encodeDNSName(std::string_view name) {
  std::vector<uint8_t> out;
  for (;;) {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
  return out;
}

DNSProbe buildDNSProbe() {
  auto& random = randomSource();
  DNSProbe probe;
  probe.id = static_cast<uint16_t>(random() & 0xFFFF);
  char name[32];
  std::snprintf(name, sizeof name, "%08x.probe", static_cast<unsigned>(random()));
  // The 12-byte header: the id with its high byte first, flags 0x0100 for recursion desired, one
  // question, and zero for the three other counts. The name adds 16 bytes and type and class 4,
  // which makes 32.
  probe.bytes = {static_cast<uint8_t>(probe.id >> 8), static_cast<uint8_t>(probe.id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  const auto encoded = encodeDNSName(name);
  probe.bytes.insert(probe.bytes.end(), encoded.begin(), encoded.end());
  probe.bytes.insert(probe.bytes.end(), {0, 1, 0, 1});
  return probe;
}

bool isDNSAnswer(std::span<const uint8_t> reply, uint16_t id) {
  // The response code is not looked at: a "no such name" reply is likely for a random name and
  // proves the UDP path just as well.
  return reply.size() > 11 && reply[0] == (id >> 8) && reply[1] == (id & 0xFF) && (reply[2] & 0x80) != 0;
}

}  // namespace zundra
