#include "proxyhost/redirect_source.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/socket_options.h"
#include "proxyhost/host_paths.h"
#include "upstream/net_error.h"
#include "upstream/owned_socket.h"
#include "upstream/upstream_conn.h"

namespace zundra {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kCloseWait = std::chrono::seconds(1);

Error closedSource() { return Error("use of closed network connection", ErrorKind::Closed); }

}  // namespace

// What exists while the source is open; awaits hold it so a close never pulls it away under them.
struct RedirectTrafficSource::Open {
  explicit Open(const asio::any_io_executor& first) : datagrams(first, kDatagramCapacity) {}
  // On 127.0.0.1, all on one port: one per loop where listeners can share a port, else one.
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> listeners;
  bool inherited = false;  // accepted connections have keep-alive and no-delay on
  asio::experimental::concurrent_channel<void(asio::error_code, Datagram)> datagrams;
};

RedirectTrafficSource::RedirectTrafficSource(InterceptionEvents& events, QueueReply queueReply,
                                             ClaimByPort kernelRecords)
    : events_(events), queueReply_(std::move(queueReply)), kernelRecords_(std::move(kernelRecords)) {}

RedirectTrafficSource::~RedirectTrafficSource() { close(); }

Status RedirectTrafficSource::open(const std::vector<asio::any_io_executor>& loops) {
  asio::ip::tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  auto failed = [&](const std::string& why) {
    return Error("listen tcp 127.0.0.1:0: " + why).wrap("创建 IPv4 透明代理监听失败");
  };
  if (loops.empty()) return failed("no event loop");
  auto fresh = std::make_shared<Open>(loops.front());
  // Where accepted connections take the listener's settings over, the relay's keep-alive and
  // no-delay are set here once instead of on every connection.
  const bool inherit = platform::AcceptedSocketsInheritTcpOptions();
  size_t wanted = loops.size();
  for (size_t i = 0; i < wanted; ++i) {
    auto listener = std::make_unique<asio::ip::tcp::acceptor>(loops[i]);
    const auto native = [&] { return static_cast<platform::NativeSocket>(listener->native_handle()); };
    asio::error_code ec;
    listener->open(where.protocol(), ec);
    // The first listener picks the port; the others join it when the system shares a port's
    // connections among listeners, and are left out otherwise.
    if (!ec && wanted > 1 && !platform::ShareListenerPort(native()).ok()) {
      if (i > 0) break;
      wanted = 1;
    }
    if (!ec) listener->bind(where, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    bool inherited = false;
    if (!ec && inherit) {
      asio::error_code optionError;
      listener->set_option(asio::ip::tcp::no_delay(true), optionError);
      inherited = !optionError && enableKeepAlive(*listener).ok();
    }
    if (!ec && i == 0) where.port(listener->local_endpoint(ec).port());
    if (i == 0) {
      if (ec) return failed(ec.message());
      fresh->inherited = inherited;
    } else if (ec || inherited != fresh->inherited) {
      break;  // the listeners open so far share the connections
    }
    fresh->listeners.push_back(std::move(listener));
  }
  const size_t count = fresh->listeners.size();
  {
    std::lock_guard lock(openMu_);
    open_ = std::move(fresh);
  }
  streamListeners_.store(count);
  listenerPort_.store(where.port());
  return {};
}

void RedirectTrafficSource::close() {
  std::shared_ptr<Open> closing;
  {
    std::lock_guard lock(openMu_);
    closing = std::move(open_);
  }
  listenerPort_.store(0);
  streamListeners_.store(0);
  if (!closing) return;
  // Each listener belongs to its loop; close it there so a pending accept sees the close.
  std::vector<std::future<void>> closed;
  for (size_t i = 0; i < closing->listeners.size(); ++i) {
    auto done = std::make_shared<std::promise<void>>();
    closed.push_back(done->get_future());
    asio::post(closing->listeners[i]->get_executor(), [closing, i, done] {
      asio::error_code ignored;
      closing->listeners[i]->close(ignored);
      if (i == 0) closing->datagrams.close();
      done->set_value();
    });
  }
  const auto until = std::chrono::steady_clock::now() + kCloseWait;
  for (auto& f : closed) f.wait_until(until);
}

asio::awaitable<Result<InterceptedStream>> RedirectTrafficSource::acceptStream(size_t at) {
  std::shared_ptr<Open> open;
  {
    std::lock_guard lock(openMu_);
    open = open_;
  }
  if (!open || at >= open->listeners.size()) co_return closedSource();
  asio::ip::tcp::acceptor& listener = *open->listeners[at];
  asio::ip::tcp::socket socket(listener.get_executor());
  uint16_t peerPort = 0;
  const std::error_code ec = co_await acceptNext(listener, asio::ip::tcp::v4(), socket, peerPort);
  if (ec) {
    Error failure = netError(ec);
    if (!failure.is(ErrorKind::Exhausted)) co_return failure;
    co_return co_await closeWaiting(listener, std::move(failure));
  }
  // The redirected connection kept its source port: that finds the record.
  auto record = redirects_.claim(RedirectTable::key(4, peerPort));
  if (!record && kernelRecords_) record = kernelRecords_(peerPort);
  if (!record) {
    asio::error_code ignored;
    socket.close(ignored);
    co_return Error("a connection nobody redirected here", ErrorKind::NotFound);
  }
  co_return InterceptedStream{std::move(socket), record->pid, record->target, open->inherited};
}

// Out of descriptors, a connection left on the listener's queue would wait there with no data and
// no end: it is taken off with the reserve descriptor and closed, and the shortage is told at
// most once a minute. The accept loop goes on at once (kind NotFound) after closing one, or once
// the next one arrives; only when no reserve is to be had does it get the error and back off.
asio::awaitable<Error> RedirectTrafficSource::closeWaiting(asio::ip::tcp::acceptor& listener, Error failure) {
  using Outcome = platform::SpareDescriptor::Outcome;
  const Outcome outcome = spare_.closeWaitingConnection(static_cast<platform::NativeSocket>(listener.native_handle()));
  if (outcome != Outcome::NonePending) {
    if (auto line = shortageLog_.admitLine("描述符已用尽，无法接收的连接已被关闭: " + failure.text()))
      writeDiagnosticLine(*line);
  }
  if (outcome == Outcome::Unavailable) co_return failure;
  if (outcome == Outcome::NonePending) {
    auto [ec] = co_await listener.async_wait(asio::ip::tcp::acceptor::wait_read, kNoThrow);
    if (ec) co_return netError(ec);
  }
  co_return Error(failure.text(), ErrorKind::NotFound);
}

asio::awaitable<Result<InterceptedDatagram>> RedirectTrafficSource::receiveDatagram() {
  std::shared_ptr<Open> open;
  {
    std::lock_guard lock(openMu_);
    open = open_;
  }
  if (!open) co_return closedSource();
  auto [ec, datagram] = co_await open->datagrams.async_receive(kNoThrow);
  if (ec) co_return closedSource();
  current_ = std::move(datagram);
  co_return InterceptedDatagram{DatagramRoute{current_.endpoint, {}, {}}, current_.pid, current_.target, current_.payload};
}

bool RedirectTrafficSource::sendReply(const DatagramRoute& route, std::span<const uint8_t> sourceIp,
                                      uint16_t sourcePort, std::span<const uint8_t> payload) {
  return queueReply_ && queueReply_(route.endpoint, sourceIp, sourcePort, payload);
}

TcpVerdict RedirectTrafficSource::prepareTCP(uint64_t endpoint, int64_t pid, int ipVersion, uint16_t localPort,
                                             std::span<const uint8_t> ip, uint16_t port) {
  if (events_.shouldBypassTarget(ip, port)) return {0, false};
  if (!events_.isAssigned(pid)) return {0, events_.shouldBlockUnassigned()};
  // A full table means the listener has stopped claiming: the connection is refused rather
  // than let past the proxy.
  if (!redirects_.store(RedirectTable::key(ipVersion, localPort),
                        RedirectRecord{endpoint, pid, Destination::make(ip, port), events_.now()}))
    return {0, true};
  return {listenerPort(), false};
}

bool RedirectTrafficSource::queueUDP(uint64_t endpoint, int64_t pid, std::span<const uint8_t> ip, uint16_t port,
                                     std::span<const uint8_t> payload) {
  if (!events_.isAssigned(pid)) return false;
  std::lock_guard lock(openMu_);
  if (open_ && open_->datagrams.try_send(asio::error_code(),
                                         Datagram{endpoint, pid, Destination::make(ip, port),
                                                  std::vector<uint8_t>(payload.begin(), payload.end())}))
    return true;
  droppedDatagrams_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

}  // namespace zundra
