#include "proxyhost/udp_relay.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "base/failure.h"
#include "base/go_format.h"
#include "proxyhost/host_paths.h"
#include "upstream/host_lookup.h"
#include "upstream/net_error.h"
#include "upstream/upstream_dialer.h"

namespace zundra {
namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kWriteLimit = std::chrono::seconds(3);
constexpr size_t kReplyBuffer = 65536;
const char* const kNoUdp = "节点不支持 UDP 转发";
// UDP ASSOCIATE asks for a relay without naming where the datagrams will come from.
constexpr uint8_t kAnyAddress[] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// An association with its sockets, all on the relay's loop.
class RelayUdpAssociation final : public UdpAssociation, public std::enable_shared_from_this<RelayUdpAssociation> {
 public:
  RelayUdpAssociation(const InterceptedDatagram& first, ProxyConfig node, udp::socket socket,
                      std::unique_ptr<UpstreamConn> controlConn, udp::endpoint relayAddress)
      : UdpAssociation(first.route.endpoint, first.pid, std::move(node)),
        route(first.route),
        packet(std::move(socket)),
        control(std::move(controlConn)),
        relay(relayAddress) {}

  const DatagramRoute route;  // where replies go
  udp::socket packet;         // connected to `relay`
  std::unique_ptr<UpstreamConn> control;  // SOCKS5 only
  const udp::endpoint relay;

 protected:
  // From any thread: the sockets are closed on their loop, which ends the reader at once.
  void closeSockets() override {
    asio::post(packet.get_executor(), [self = shared_from_this()] {
      std::error_code ignored;
      self->packet.close(ignored);
      if (self->control) self->control->close();
    });
  }
};

using RelayUdpAssociationPtr = std::shared_ptr<RelayUdpAssociation>;

void closeUDP(RelayContext& ctx, uint64_t endpoint) {
  if (auto association = ctx.udp.remove(endpoint)) association->close();
}

// The socket's buffer is full: waits for room as long as the write limit allows, then sends.
asio::awaitable<Status> sendWhenWritable(udp::socket& socket, std::span<const uint8_t> datagram) {
  asio::steady_timer limit(socket.get_executor(), kWriteLimit);
  auto outcome = co_await (socket.async_wait(udp::socket::wait_write, kNoThrow) || limit.async_wait(kNoThrow));
  if (outcome.index() == 1) co_return timeoutError();
  std::error_code ec;
  socket.send(asio::buffer(datagram.data(), datagram.size()), 0, ec);
  if (ec == asio::error::would_block) co_return timeoutError();
  co_return ec ? Status(netError(ec)) : Status();
}

asio::awaitable<Result<udp::socket>> connectedSocket(const udp::endpoint& to) {
  udp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  socket.open(to.protocol(), ec);
  if (!ec) socket.connect(to, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return netError(ec);
  co_return std::move(socket);
}

asio::awaitable<Result<udp::endpoint>> resolveNode(const ProxyConfig& node) {
  std::error_code ec;
  auto ip = asio::ip::make_address(node.host, ec);
  if (!ec) co_return udp::endpoint(ip, static_cast<uint16_t>(node.port));
  co_return co_await lookupUdpEndpoint(node.host, static_cast<int>(node.port));
}

// The node's replies, decoded and handed to the process through the source.
asio::awaitable<void> readUDP(RelayContext& ctx, TrafficSource& source, RelayUdpAssociationPtr a) {
  std::vector<uint8_t> buffer(kReplyBuffer);
  UdpRelayCounters& counters = ctx.udp.counters();
  for (;;) {
    auto [ec, n] = co_await a->packet.async_receive(asio::buffer(buffer), kNoThrow);
    if (ec) co_return;
    // Stamped as the reply arrives, not after it has been handed on: idle time counts from the
    // node's last datagram, whatever the process does meanwhile.
    const int64_t arrived = ctx.assignments.now();
    auto reply = decodeUpstreamUDP(std::span<uint8_t>(buffer.data(), n), a->config);
    if (!reply || !source.sendReply(a->route, reply->ip, static_cast<uint16_t>(reply->port), reply->rest)) {
      counters.repliesDropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    counters.replies.fetch_add(1, std::memory_order_relaxed);
    a->lastUsed.store(arrived, std::memory_order_relaxed);
    if (AssignmentPtr assignment = ctx.assignments.find(a->pid)) {
      assignment->received.fetch_add(static_cast<int64_t>(reply->rest.size()), std::memory_order_relaxed);
      ctx.assignments.setConnectionEstablished(*assignment);
    }
  }
}

// A SOCKS5 node ends the relay when it closes the control connection; nothing else is expected
// on it.
asio::awaitable<void> watchControl(RelayUdpAssociationPtr a) {
  std::array<uint8_t, 1> byte{};
  while (co_await a->control->readExactly(byte)) {
  }
}

void spawnForAssociation(RelayContext& ctx, const RelayUdpAssociationPtr& a, asio::awaitable<void> task) {
  ctx.workers.add(1);
  asio::co_spawn(a->packet.get_executor(), std::move(task), [&ctx, a](std::exception_ptr failure) {
    if (failure) reportCaught(failure);
    (void)ctx.udp.removeIfCurrent(a);
    a->close();
    ctx.workers.done();
  });
}

// The SOCKS5 node's UDP relay: granted on a control connection that stays open with it.
struct SocksRelay {
  std::unique_ptr<UpstreamConn> control;
  udp::endpoint relay;
};

asio::awaitable<Result<SocksRelay>> associateSocks(RelayContext& ctx, const ProxyConfig& node) {
  auto control = co_await dialSocks(node);
  if (!control) co_return control.error();
  auto bound = co_await socksRequest(**control, kSocksUdpAssociate, kAnyAddress);
  if (!bound) {
    (*control)->close();
    // Only the node's own refusal marks it: a failure on the way may pass.
    if (isSocksReplyError(bound.error())) ctx.udp.setUDPUnsupportedCache(true, node);
    co_return bound.error();
  }
  (*control)->clearDeadline();
  auto relay = resolveUDPRelay(**control, *bound);
  if (!relay) {
    (*control)->close();
    co_return relay.error();
  }
  co_return SocksRelay{std::move(*control), *relay};
}

// The endpoint's association with the node, made on the first datagram that needs it. Only the
// send loop makes associations, one at a time, so two datagrams never make two.
RelayUdpAssociationPtr findAssociation(RelayContext& ctx, const InterceptedDatagram& d, const ProxyConfig& node) {
  auto found = ctx.udp.find(d.route.endpoint);
  if (found && found->pid == d.pid && found->config == node) return std::static_pointer_cast<RelayUdpAssociation>(found);
  return nullptr;
}

asio::awaitable<Result<RelayUdpAssociationPtr>> getUDPAssociation(RelayContext& ctx, TrafficSource& source,
                                                                  const InterceptedDatagram& d,
                                                                  const ProxyConfig& node) {
  if (ctx.udp.isUDPUnsupported(node)) co_return Error(kNoUdp);
  if (auto found = findAssociation(ctx, d, node)) co_return found;

  std::unique_ptr<UpstreamConn> control;
  udp::endpoint relay;
  if (node.protocol == NodeProtocol::Shadowsocks) {
    auto address = co_await resolveNode(node);
    if (!address) co_return address.error().wrap("解析 Shadowsocks 节点 UDP 地址失败");
    relay = *address;
  } else {
    auto socks = co_await associateSocks(ctx, node);
    if (!socks) co_return socks.error();
    control = std::move(socks->control);
    relay = socks->relay;
  }
  auto socket = co_await connectedSocket(relay);
  if (!socket) {
    if (control) {
      control->close();
      co_return socket.error();
    }
    co_return socket.error().wrap("连接 Shadowsocks 节点 UDP 失败");
  }

  auto a = std::make_shared<RelayUdpAssociation>(d, node, std::move(*socket), std::move(control), relay);
  a->lastUsed.store(ctx.assignments.now(), std::memory_order_relaxed);
  if (UdpAssociationPtr replaced = ctx.udp.insert(a)) replaced->close();
  ctx.udp.counters().associations.fetch_add(1, std::memory_order_relaxed);
  spawnForAssociation(ctx, a, readUDP(ctx, source, a));
  if (a->control) spawnForAssociation(ctx, a, watchControl(a));
  co_return a;
}

// A node that was marked without UDP, or an assignment told so, carried a datagram after all.
void noteUDPRuntimeSuccess(RelayContext& ctx, Assignment& a) {
  const bool disabled = a.udpDisabled.load();
  if (!disabled && !ctx.udp.isUDPUnsupported(a.config)) return;
  a.udpDisabled.store(false);
  ctx.udp.setUDPUnsupportedCache(false, a.config);
}

// Sends one datagram through its process's node; every failure is the assignment's and drops
// the datagram.
asio::awaitable<void> sendUDP(RelayContext& ctx, TrafficSource& source, const InterceptedDatagram& d) {
  UdpRelayCounters& counters = ctx.udp.counters();
  AssignmentPtr a = ctx.assignments.find(d.pid);
  if (!a) {
    counters.dropped.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  auto fail = [&](const Status& failure) {
    ctx.assignments.setConnectionFailure(*a, failure);
    counters.dropped.fetch_add(1, std::memory_order_relaxed);
  };
  if (a->udpDisabled.load() || ctx.udp.isUDPUnsupported(a->config)) co_return fail(Error(kNoUdp));
  // Every datagram but an endpoint's first finds its association without a wait.
  RelayUdpAssociationPtr association = findAssociation(ctx, d, a->config);
  if (!association) {
    auto made = co_await getUDPAssociation(ctx, source, d, a->config);
    if (!made) co_return fail(made.error());
    association = std::move(*made);
  }
  auto target = encodeTarget(d.target.address(), d.target.port);
  if (!target) co_return fail(target.error());
  auto datagram = encodeUpstreamUDP(*target, d.payload, a->config);
  if (!datagram) co_return fail(datagram.error());
  std::error_code ec;
  association->packet.send(asio::buffer(datagram->data(), datagram->size()), 0, ec);
  Status sent = ec ? Status(netError(ec)) : Status();
  if (ec == asio::error::would_block) sent = co_await sendWhenWritable(association->packet, *datagram);
  if (!sent) {
    fail(sent);
    closeUDP(ctx, d.route.endpoint);
    co_return;
  }
  association->lastUsed.store(ctx.assignments.now(), std::memory_order_relaxed);
  a->sent.fetch_add(static_cast<int64_t>(d.payload.size()), std::memory_order_relaxed);
  counters.sent.fetch_add(1, std::memory_order_relaxed);
  noteUDPRuntimeSuccess(ctx, *a);
}

// The one send task: datagrams go out one at a time, in the order the source gave them.
asio::awaitable<void> udpLoop(RelayContext& ctx, TrafficSource& source, std::stop_token stop) {
  for (;;) {
    auto d = co_await source.receiveDatagram();
    if (stop.stop_requested()) co_return;
    if (!d) {
      if (d.error().is(ErrorKind::Closed)) co_return;
      continue;
    }
    try {
      co_await sendUDP(ctx, source, *d);
    } catch (...) {
      writeDiagnosticLine(goFormat("转发异常已拦截: %v", currentFailureText()));
    }
  }
}

}  // namespace

void startUdpRelay(RelayContext& context, TrafficSource& source, std::stop_token stop,
                   const asio::any_io_executor& executor) {
  context.workers.add(1);
  asio::co_spawn(executor, udpLoop(context, source, std::move(stop)), [&context](std::exception_ptr failure) {
    if (failure) reportCaught(failure);
    context.workers.done();
  });
}

}  // namespace zundra
