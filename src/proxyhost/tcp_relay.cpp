#include "proxyhost/tcp_relay.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <tuple>
#include <stop_token>

#include "base/failure.h"
#include "base/go_format.h"
#include "proxyhost/host_paths.h"
#include "upstream/upstream_dialer.h"

namespace zundra {

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// A relayed connection: the process's connection, the node connection and the two copy
// buffers, owned together so a close from any thread finds them alive.
class TcpRelayPair final : public RelayPair, public std::enable_shared_from_this<TcpRelayPair> {
 public:
  TcpRelayPair(asio::ip::tcp::socket processSide, std::unique_ptr<UpstreamConn> nodeSide)
      : local(std::move(processSide)), remote(std::move(nodeSide)), secondHalf(local.get_executor()) {}

  // From any thread: the close runs on the connection's loop.
  void closeBoth() override {
    asio::post(local.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }
  void closeNow() {
    std::error_code ignored;
    local.close(ignored);
    remote->close();
  }

  asio::ip::tcp::socket local;
  std::unique_ptr<UpstreamConn> remote;
  RelayBuffer toNode;
  RelayBuffer toProcess;
  // Armed when the first half ends: the time the other one has left.
  asio::steady_timer secondHalf;
  bool toNodeEnded = false;
  bool toProcessEnded = false;
};

// Keeps a pair in the registry for as long as its relay runs, whichever way the relay ends.
struct RelayRegistration {
  RelayRegistry& relays;
  int64_t pid;
  std::shared_ptr<TcpRelayPair> pair;
  ~RelayRegistration() { relays.untrackRelay(pid, pair); }
};

void noDelay(asio::ip::tcp::socket& s) {
  std::error_code ignored;
  s.set_option(asio::ip::tcp::no_delay(true), ignored);
}

// Process to node: bytes read straight into the node connection's send regions. Reads are tried
// at once and awaited only when nothing is there, so the buffer is held only while bytes are on
// hand.
asio::awaitable<void> copyToNode(RelayContext& ctx, AssignmentPtr a, std::shared_ptr<TcpRelayPair> pair) {
  UpstreamConn& node = *pair->remote;
  asio::ip::tcp::socket& local = pair->local;
  std::error_code ec;
  if (!local.non_blocking()) local.non_blocking(true, ec);
  while (!ec) {
    const size_t n = local.read_some(node.sendRegions(pair->toNode), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      pair->toNode.release();
      std::tie(ec) = co_await local.async_wait(asio::ip::tcp::socket::wait_read, kNoThrow);
      continue;
    }
    if (n > 0) {
      pair->touch(ctx.assignments.now());
      auto out = co_await node.sendRead(pair->toNode, n);
      if (out.taken > 0) a->sent.fetch_add(static_cast<int64_t>(out.taken), std::memory_order_relaxed);
      if (!out.status || out.taken < n) break;
    }
  }
  pair->toNode.release();
  // A plain node connection passes the end of data on; a stream has no way to.
  if (!node.isShadowsocks()) node.shutdownSend();
}

// Node to process: the node's payload pieces go out to the process in one gathered write.
asio::awaitable<void> copyToProcess(RelayContext& ctx, AssignmentPtr a, std::shared_ptr<TcpRelayPair> pair) {
  UpstreamConn& node = *pair->remote;
  for (;;) {
    auto got = co_await node.receive(pair->toProcess);
    if (!got) break;
    pair->touch(ctx.assignments.now());
    auto [ec, w] = co_await asio::async_write(pair->local, got->view(), kNoThrow);
    if (w > 0) {
      a->received.fetch_add(static_cast<int64_t>(w), std::memory_order_relaxed);
      ctx.assignments.setConnectionEstablished(*a);
    }
    if (ec || w < got->bytes) break;
  }
  pair->toProcess.release();
  std::error_code ignored;
  pair->local.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// The process-to-node half has ended: wakes the relay when the other half is over too, and
// otherwise gives that one the second-half limit.
void nodeHalfEnded(const std::shared_ptr<TcpRelayPair>& pair, std::chrono::nanoseconds limit) {
  pair->toNodeEnded = true;
  if (pair->toProcessEnded) {
    pair->secondHalf.cancel();  // wakes the relay waiting for this half
    return;
  }
  pair->secondHalf.expires_after(limit);
  pair->secondHalf.async_wait([pair](const std::error_code& ec) {
    if (!ec) pair->closeNow();
  });
}

// Runs both halves, the node-to-process one in this coroutine and the other beside it (unless
// it has ended already); once one has ended, the other gets the second-half limit before both
// connections are closed under it.
asio::awaitable<void> waitBothHalves(RelayContext& ctx, AssignmentPtr a, std::shared_ptr<TcpRelayPair> pair) {
  const auto limit = ctx.timings.secondHalfLimit;
  if (pair->toNodeEnded) {
    nodeHalfEnded(pair, limit);
  } else {
    asio::co_spawn(pair->local.get_executor(), copyToNode(ctx, a, pair), [pair, limit](std::exception_ptr failure) {
      if (failure) reportCaught(failure);
      nodeHalfEnded(pair, limit);
    });
  }
  try {
    co_await copyToProcess(ctx, a, pair);
  } catch (...) {
    reportCaught(std::current_exception());
  }
  pair->toProcessEnded = true;
  if (pair->toNodeEnded) {
    pair->secondHalf.cancel();  // the limit armed for this half
    co_return;
  }
  pair->secondHalf.expires_after(limit);
  while (!pair->toNodeEnded) {
    auto [ec] = co_await pair->secondHalf.async_wait(kNoThrow);
    if (!ec) {
      pair->closeNow();
      pair->secondHalf.expires_at(asio::steady_timer::time_point::max());
    }
  }
}

asio::awaitable<void> relayTCP(RelayContext& ctx, InterceptedStream stream) {
  AssignmentPtr a = ctx.assignments.find(stream.pid);
  if (!a) co_return;
  asio::ip::tcp::socket& local = stream.socket;
  // A source whose listener hands its settings down has switched them on already.
  if (!stream.tcpOptionsSet) {
    (void)enableKeepAlive(local);
    noDelay(local);
  }

  auto node = co_await dialUpstream(a->config);
  if (!node) {
    ctx.assignments.setConnectionFailure(*a, node.error());
    // The process's connection is closed as the relay ends, like any failed dial; a shortage is
    // worth a line, as it hits every connection until relays end.
    if (node.error().is(ErrorKind::Exhausted)) {
      if (auto line = ctx.shortageLog.admitLine("描述符已用尽，连接节点失败，连接已关闭: " + node.error().text()))
        writeDiagnosticLine(*line);
    }
    co_return;
  }
  auto target = encodeTarget(stream.target.address(), stream.target.port);
  if (!target) {
    ctx.assignments.setConnectionFailure(*a, target.error());
    co_return;
  }
  auto pair = std::make_shared<TcpRelayPair>(std::move(local), std::move(*node));
  // Registered before anything reaches the node, so a node change or removal from now on closes
  // the pair; one that came during the dial has replaced the record dialled (a change always
  // makes a fresh one), and the connection ends here instead of going through the old node.
  pair->touch(ctx.assignments.now());
  ctx.relays.trackRelay(stream.pid, pair);
  RelayRegistration registration{ctx.relays, stream.pid, pair};
  if (ctx.assignments.find(stream.pid) != a) {
    pair->closeNow();
    co_return;
  }
  // A client usually speaks first and its bytes are here by now: they go out with the
  // Shadowsocks request in one write (the node gets the same stream as from two). Nothing is
  // waited for, so a server that speaks first is asked at once as before.
  UpstreamConn& remote = *pair->remote;
  size_t early = 0;
  if (remote.isShadowsocks()) {
    std::error_code ec;
    if (!pair->local.non_blocking()) pair->local.non_blocking(true, ec);
    if (!ec) early = pair->local.read_some(remote.sendRegions(pair->toNode), ec);
    if (ec) early = 0;  // nothing yet, or an end the copy finds again
  }
  if (early > 0) {
    auto sent = co_await remote.sendRequestWith(*target, pair->toNode, early);
    if (!sent.requestSent) {
      ctx.assignments.setConnectionFailure(*a, sent.data.status);
      co_return;
    }
    if (sent.data.taken > 0) a->sent.fetch_add(static_cast<int64_t>(sent.data.taken), std::memory_order_relaxed);
    // A failed write ends the process-to-node half at once, as in the copy.
    if (!sent.data.status || sent.data.taken < early) pair->toNodeEnded = true;
    pair->touch(ctx.assignments.now());
  } else if (Status s = co_await requestTCP(remote, *target, a->config); !s) {
    ctx.assignments.setConnectionFailure(*a, s);
    co_return;
  }
  pair->toNode.release();
  remote.clearDeadline();
  // The Shadowsocks dialer has already switched keep-alive on.
  if (!remote.isShadowsocks()) (void)enableKeepAlive(remote.socket());
  noDelay(remote.socket());

  pair->touch(ctx.assignments.now());
  co_await waitBothHalves(ctx, a, pair);
  pair->closeNow();
}

// Calls cancel() on the timer, on its loop, when the stop token fires.
class CancelOnStop {
 public:
  CancelOnStop(std::stop_token token, std::shared_ptr<asio::steady_timer> timer)
      : callback_(token, [timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); }) {}

 private:
  std::stop_callback<std::function<void()>> callback_;
};

asio::awaitable<void> acceptLoop(RelayContext& ctx, TrafficSource& source, size_t listener, std::stop_token stop) {
  auto pause = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  CancelOnStop wakeOnStop(stop, pause);
  std::chrono::milliseconds delay{0};
  for (;;) {
    // A connection is relayed on the loop of the listener that accepted it; closing the source
    // ends the wait.
    auto stream = co_await source.acceptStream(listener);
    if (stop.stop_requested()) co_return;
    if (!stream && !stream.error().is(ErrorKind::NotFound)) {
      delay = delay.count() == 0 ? ctx.timings.acceptBackoffFirst : std::min(delay * 2, ctx.timings.acceptBackoffMax);
      pause->expires_after(delay);
      co_await pause->async_wait(kNoThrow);
      if (stop.stop_requested()) co_return;
      continue;
    }
    delay = std::chrono::milliseconds{0};
    if (!stream) continue;  // not intercepted traffic; the source has closed it
    ctx.workers.add(1);
    auto executor = stream->socket.get_executor();
    asio::co_spawn(executor, relayTCP(ctx, std::move(*stream)), [&ctx](std::exception_ptr failure) {
      if (failure) reportCaught(failure);
      ctx.workers.done();
    });
  }
}

asio::awaitable<void> cleanupLoop(RelayContext& ctx, TrafficSource& source, std::stop_token stop) {
  auto tick = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  CancelOnStop wakeOnStop(stop, tick);
  const RelayTimings& timings = ctx.timings;
  for (;;) {
    if (stop.stop_requested()) co_return;
    tick->expires_after(timings.cleanupPeriod);
    co_await tick->async_wait(kNoThrow);
    if (stop.stop_requested()) co_return;
    const int64_t now = ctx.assignments.now();
    source.forgetUnclaimedBefore(now - timings.recordAge.count());
    auto idleUdp = ctx.udp.collectIdle(now - timings.udpIdle.count());
    auto idleRelays = ctx.relays.collectIdle(now - timings.relayIdle.count());
    for (uint64_t endpoint : idleUdp) {
      if (auto association = ctx.udp.remove(endpoint)) association->close();
    }
    for (const auto& pair : idleRelays) pair->closeBoth();
  }
}

void spawnCounted(RelayContext& ctx, const asio::any_io_executor& executor, asio::awaitable<void> task) {
  ctx.workers.add(1);
  asio::co_spawn(executor, std::move(task), [&ctx](std::exception_ptr failure) {
    if (failure) reportCaught(failure);
    ctx.workers.done();
  });
}

}  // namespace

void startTcpRelay(RelayContext& context, TrafficSource& source, std::stop_token stop,
                   const std::vector<asio::any_io_executor>& loops) {
  const size_t listeners = std::min(source.streamListeners(), loops.size());
  for (size_t i = 0; i < listeners; ++i) spawnCounted(context, loops[i], acceptLoop(context, source, i, stop));
  spawnCounted(context, loops.front(), cleanupLoop(context, source, stop));
}

void closedLoop(BoundedQueue<ClosedEvent>& events, RelayContext& context, TrafficSource& source,
                std::stop_token stop) {
  while (auto event = events.pop(stop)) {
    try {
      if (event->udp) {
        if (auto association = context.udp.remove(event->endpoint)) association->close();
      } else {
        source.forgetEndpoint(event->endpoint);
      }
    } catch (...) {
      writeDiagnosticLine(goFormat("转发异常已拦截: %v", currentFailureText()));
    }
  }
}

}  // namespace zundra
