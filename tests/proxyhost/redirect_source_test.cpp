/*
 * Checks the source that stands between a driver's callbacks and the relay, with real loopback
 * sockets and loops running on their own threads. Datagrams enter through queueUDP, wait in a
 * bounded queue and leave through receiveDatagram, while replies go straight to the callback given
 * at construction. For TCP, prepareTCP stores a record under the client's port, the client
 * connects to the listener, and acceptStream joins the two. open() must come before any of this,
 * and close() is what ends the pending accepts so that the loop threads can be joined.
 */
#include "proxyhost/redirect_source.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/asio_run.h"

namespace zundra {
namespace {

using Bytes = std::vector<uint8_t>;

// Process 7 has a node; nobody else has.
class OneAssignedProcess final : public InterceptionEvents {
 public:
  bool isAssigned(int64_t pid) const override { return pid == 7; }
  bool shouldBlockUnassigned() const override { return true; }
  bool shouldBypassTarget(std::span<const uint8_t>, int) const override { return false; }
  bool endpointClosed(const ClosedEvent&) override { return true; }
  // This clock stands still, so nothing measured by it can expire during a test, however slow the
  // machine is.
  int64_t now() const override { return 0; }
};

// What one receive brought, copied out of the coroutine. The error has meaning only while ok is
// false.
struct Received {
  Error error;
  bool ok = false;
  uint64_t endpoint = 0;
  int64_t pid = 0;
  Destination target;
  Bytes payload;
};

// Runs one receive to its end and hands the outcome to plain test code. A receive that fails still
// finishes, so the finished check is separate from ok and says nothing about success.
Received receiveOne(TrafficSource& source) {
  Received out;
  bool finished = testing::runAsync([&]() -> asio::awaitable<void> {
    auto d = co_await source.receiveDatagram();
    if (!d) {
      out.error = d.error();
      co_return;
    }
    out.ok = true;
    out.endpoint = d->route.endpoint;
    out.pid = d->pid;
    out.target = d->target;
    // Copied because the datagram lives only inside the coroutine, while the result is read after
    // it has ended.
    out.payload.assign(d->payload.begin(), d->payload.end());
  });
  EXPECT_TRUE(finished);
  return out;
}

// Outgoing datagrams of the SDK's send callback reach the relay through the source, and the
// relay's replies go to the driver's reply queue with its verdict.
TEST(RedirectTrafficSource, CarriesDatagramsToTheRelayAndRepliesBack) {
  OneAssignedProcess events;
  bool refuse = false;
  std::vector<std::string> replies;
  RedirectTrafficSource source(events, [&](uint64_t endpoint, std::span<const uint8_t> ip, uint16_t port,
                                           std::span<const uint8_t> payload) {
    std::string from;
    for (uint8_t b : ip) from += (from.empty() ? "" : ".") + std::to_string(b);
    replies.push_back(std::to_string(endpoint) + " " + from + ":" + std::to_string(port) + " " +
                      std::string(payload.begin(), payload.end()));
    return !refuse;
  });
  asio::io_context io;  // the source's loop, as the engine would run it
  // Without the guard, run() would return as soon as the loop had nothing to do, and the thread
  // would be gone before the source was opened.
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  const uint8_t peer[4] = {203, 0, 113, 9};
  const Bytes ping{'p', 'i', 'n', 'g'};
  EXPECT_FALSE(source.queueUDP(3, 7, peer, 5353, ping)) << "nothing is taken before the source opens";

  ASSERT_TRUE(source.open({io.get_executor()}).ok());
  EXPECT_FALSE(source.queueUDP(3, 8, peer, 5353, ping)) << "a process without a node";
  ASSERT_TRUE(source.queueUDP(3, 7, peer, 5353, ping));
  // This takes the only queued datagram, so the queue is empty again when it is filled to its
  // exact capacity further down.
  Received got = receiveOne(source);
  ASSERT_TRUE(got.ok) << got.error.text();
  EXPECT_EQ(got.endpoint, 3u);
  EXPECT_EQ(got.pid, 7);
  EXPECT_EQ(got.target, Destination::make(peer, 5353));
  EXPECT_EQ(got.payload, ping);

  const Bytes pong{'p', 'o', 'n', 'g'};
  EXPECT_TRUE(source.sendReply({3, {}, {}}, peer, 5353, pong));
  // The callback has already run when sendReply returns, which is why replies can be read here
  // without waiting or locking.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies.back(), "3 203.0.113.9:5353 pong");
  refuse = true;
  EXPECT_FALSE(source.sendReply({3, {}, {}}, peer, 5353, pong)) << "the driver's refusal reaches the relay";

  // A full queue drops instead of waiting: the SDK's thread must never block.
  for (size_t i = 0; i < RedirectTrafficSource::kDatagramCapacity; ++i) {
    ASSERT_TRUE(source.queueUDP(4, 7, peer, 5353, ping)) << i;
  }
  EXPECT_FALSE(source.queueUDP(4, 7, peer, 5353, ping));
  EXPECT_EQ(source.droppedDatagrams(), 2) << "the full queue's drops are counted";

  source.close();
  EXPECT_FALSE(source.queueUDP(4, 7, peer, 5353, ping));
  // The queue was full at the close, yet the receive reports Closed instead of handing out what
  // was left.
  Received afterClose = receiveOne(source);
  EXPECT_FALSE(afterClose.ok);
  EXPECT_TRUE(afterClose.error.is(ErrorKind::Closed));
  // Order matters: with the guard still held, run() would not return and the join would hang.
  work.reset();
  loop.join();
}

// A redirected connection arrives with its record and with the relay's socket settings (keep-
// alive every 30 s, no Nagle delay) already on where the listener hands them down.
TEST(RedirectTrafficSource, HandsOutConnectionsWithTheRelaySettings) {
  OneAssignedProcess events;
  RedirectTrafficSource source(events, nullptr);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  ASSERT_TRUE(source.open({io.get_executor()}).ok());

  asio::io_context clientIo;
  asio::ip::tcp::socket client(clientIo);
  client.open(asio::ip::tcp::v4());
  // Binding to port 0 lets the system choose the client's port before the connect. The record is
  // stored under that port, so it has to be known first.
  client.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
  const uint8_t ip[4] = {203, 0, 113, 9};
  // Must precede the connect, since an arriving connection is matched to its record by the
  // client's port. Process, target address and target port come back out of acceptStream from this
  // record.
  TcpVerdict verdict = source.prepareTCP(1, 7, 4, client.local_endpoint().port(), ip, 443);
  ASSERT_EQ(verdict.redirectPort, source.listenerPort());
  client.connect({asio::ip::make_address_v4("127.0.0.1"), verdict.redirectPort});

  // Carries the stream from the loop's thread to the test's. The optional lets a failed accept
  // arrive as an empty value, so the wait below ends in either case.
  std::promise<std::optional<InterceptedStream>> accepted;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto stream = co_await source.acceptStream(0);
        accepted.set_value(stream ? std::optional<InterceptedStream>(std::move(*stream)) : std::nullopt);
      },
      asio::detached);
  auto got = accepted.get_future().get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->pid, 7);
  EXPECT_EQ(got->target, Destination::make(ip, 443));
#if defined(__linux__)
  EXPECT_TRUE(got->tcpOptionsSet) << "Linux hands the listener's settings down";
#endif
  // Where the system does not hand the settings down, the flag is false and the socket is not
  // inspected, because the settings have yet to be applied.
  if (got->tcpOptionsSet) {
    asio::socket_base::keep_alive keepAlive;
    asio::ip::tcp::no_delay noDelay;
    got->socket.get_option(keepAlive);
    got->socket.get_option(noDelay);
    EXPECT_TRUE(keepAlive.value());
    EXPECT_TRUE(noDelay.value());
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
    // Asio has no named types for these two options, so they are built from its integer option
    // template.
    asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE> idle;
    asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL> interval;
    got->socket.get_option(idle);
    got->socket.get_option(interval);
    EXPECT_EQ(idle.value(), 30);
    EXPECT_EQ(interval.value(), 30);
#endif
  }
  // Closes the accepted socket while its loop is still there to serve it.
  got.reset();
  source.close();
  work.reset();
  loop.join();
}

// With a loop per thread, each loop accepts on a listener of its own where the system shares one
// port among listeners, so a connection is relayed on the thread that accepted it; every
// connection still finds its record, whichever listener took it.
TEST(RedirectTrafficSource, AcceptsOnEveryLoopThroughOnePort) {
  // Sixty connections over three loops are enough to expect that the system uses more than one
  // listener.
  constexpr int kLoops = 3, kConnections = 60;
  OneAssignedProcess events;
  RedirectTrafficSource source(events, nullptr);
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::any_io_executor> executors;
  for (int i = 0; i < kLoops; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    executors.push_back(loops.back()->get_executor());
  }
  ASSERT_TRUE(source.open(executors).ok());
#if defined(__linux__)
  ASSERT_EQ(source.streamListeners(), size_t{kLoops});
#else
  ASSERT_EQ(source.streamListeners(), size_t{1});
#endif

  // Guards the map, the counters and the flag below, which the accepting coroutines write from
  // several threads. After the joins they are read without it.
  std::mutex mu;
  std::map<uint16_t, Destination> arrived;  // client port -> target
  std::vector<int> perListener(kLoops, 0);
  bool onItsLoop = true;
  // There is one accepting coroutine per listener, not per loop. Where a single listener is used,
  // the other loops have no work and their run() returns at once.
  for (size_t i = 0; i < source.streamListeners(); ++i) {
    asio::co_spawn(
        *loops[i],
        [&, i]() -> asio::awaitable<void> {
          for (;;) {
            auto stream = co_await source.acceptStream(i);
            // close() makes the pending accept fail. That ends the coroutine and leaves its loop
            // without work, so the thread can be joined.
            if (!stream) co_return;
            // Taken after the await and released before the next one, so the mutex is never held
            // while the coroutine is suspended.
            std::lock_guard lock(mu);
            onItsLoop = onItsLoop && stream->socket.get_executor() == executors[i];
            arrived[stream->socket.remote_endpoint().port()] = stream->target;
            ++perListener[i];
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });

  asio::io_context clientIo;
  std::vector<asio::ip::tcp::socket> clients;
  for (int i = 0; i < kConnections; ++i) {
    // The sockets stay open in the vector until the end, which keeps their ports distinct and lets
    // the final check look up each target by client port.
    asio::ip::tcp::socket& client = clients.emplace_back(clientIo);
    client.open(asio::ip::tcp::v4());
    client.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    // The last byte makes each target unique: client 5 asks for 203.0.113.5. A record matched to
    // the wrong connection would therefore show up as a wrong target.
    const uint8_t ip[4] = {203, 0, 113, static_cast<uint8_t>(i)};
    TcpVerdict verdict = source.prepareTCP(100 + i, 7, 4, client.local_endpoint().port(), ip, 443);
    ASSERT_EQ(verdict.redirectPort, source.listenerPort());
    client.connect({asio::ip::make_address_v4("127.0.0.1"), verdict.redirectPort});
  }
  // Waits at most 500 times 10 ms, about 5 s, and leaves early once all connections have arrived.
  // If some are missing, the size check after the joins reports it.
  for (int wait = 0; wait < 500; ++wait) {
    {
      std::lock_guard lock(mu);
      if (arrived.size() == clients.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  source.close();
  for (auto& t : threads) t.join();

  ASSERT_EQ(arrived.size(), clients.size());
  for (size_t i = 0; i < clients.size(); ++i) {
    const uint8_t ip[4] = {203, 0, 113, static_cast<uint8_t>(i)};
    EXPECT_EQ(arrived[clients[i].local_endpoint().port()], Destination::make(ip, 443)) << i;
  }
  EXPECT_TRUE(onItsLoop) << "a connection is handed out on the loop of the listener that took it";
  EXPECT_EQ(source.pendingRecords(), 0u);
#if defined(__linux__)
  int listenersUsed = 0;
  for (int n : perListener) listenersUsed += n > 0 ? 1 : 0;
  // Asks for two listeners, not all three, because the system decides the spread and need not make
  // it even.
  EXPECT_GE(listenersUsed, 2) << "the system spreads connections over the listeners";
#endif
}

}  // namespace
}  // namespace zundra
