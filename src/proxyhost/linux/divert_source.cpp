/*
 * Receives diverted UDP datagrams for the relay and sends the replies, while streams are left to
 * the inner redirect source. Opening publishes a pair of sockets under a mutex; receiving and
 * replying each take a shared reference to them, so closing can withdraw the pair while they run.
 * A received datagram is matched to its kernel record by source address and port, and the route
 * built from that record later decides which socket carries the reply. Receives must not overlap,
 * as they share one buffer and one drop counter without a lock.
 */
#include "proxyhost/linux/divert_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>

#include "base/go_format.h"

namespace zundra {
namespace {

// Errors come back as a value in the awaited tuple, so a closed socket ends a wait without an
// exception.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kCloseWait = std::chrono::seconds(1);
// 65535 bytes of IPv4 packet less 20 of IP header and 8 of UDP header.
constexpr size_t kLargestDatagram = 65507;  // UDP over IPv4
constexpr size_t kBufferSize = 65536;

Error closedSource() { return Error("use of closed network connection", ErrorKind::Closed); }

// 4 address bytes, or 16 that hold an IPv4 address; network byte order.
bool ipv4Of(std::span<const uint8_t> ip, uint32_t* out) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) keeps the IPv4 part in its last 4 bytes.
  if (ip.size() == 16 && std::memcmp(ip.data(), kMapped, sizeof kMapped) == 0) ip = ip.subspan(12);
  if (ip.size() != 4) return false;
  std::memcpy(out, ip.data(), 4);
  return true;
}

Destination destinationOf(uint32_t hostOrderIp, uint16_t port) {
  // Highest byte first, whatever the machine's byte order: 0x7F000001 becomes 127, 0, 0, 1.
  const uint8_t bytes[4] = {static_cast<uint8_t>(hostOrderIp >> 24), static_cast<uint8_t>(hostOrderIp >> 16),
                            static_cast<uint8_t>(hostOrderIp >> 8), static_cast<uint8_t>(hostOrderIp)};
  return Destination::make(bytes, port);
}

sockaddr_in socketAddress(const Destination& d) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(d.port);
  // The address bytes are already in network order, so only the port is swapped. The caller must
  // have an IPv4 destination.
  std::memcpy(&to.sin_addr, d.ip.data(), 4);
  return to;
}

}  // namespace

// The sockets of an open source; awaits and replies hold it, so a close never pulls it away
// under them.
struct DivertTrafficSource::Open {
  explicit Open(const asio::any_io_executor& executor) : socket(executor) {}
  ~Open() {
    // The asio socket closes itself; the raw one is a plain descriptor and needs this.
    if (raw >= 0) ::close(raw);
  }
  asio::ip::udp::socket socket;  // 127.0.0.1: where diverted datagrams arrive
  int raw = -1;                  // replies with the peer's address as their source
};

DivertTrafficSource::DivertTrafficSource(InterceptionEvents& events, RedirectTrafficSource::ClaimByPort claimStream,
                                         FindDatagram findDatagram)
    : streams_(events, nullptr, std::move(claimStream)), findDatagram_(std::move(findDatagram)), buffer_(kBufferSize) {}

DivertTrafficSource::~DivertTrafficSource() { close(); }

std::shared_ptr<DivertTrafficSource::Open> DivertTrafficSource::current() const {
  std::lock_guard lock(openMu_);
  return open_;
}

Status DivertTrafficSource::open(const std::vector<asio::any_io_executor>& loops) {
  // Streams open first, so each later failure has to close them again before it returns.
  if (Status s = streams_.open(loops); !s) return s;
  auto fresh = std::make_shared<Open>(loops.front());
  asio::error_code ec;
  // Port 0 lets the kernel pick a free port, which is read back after the bind.
  asio::ip::udp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  fresh->socket.open(where.protocol(), ec);
  if (!ec) fresh->socket.bind(where, ec);
  if (!ec) fresh->socket.non_blocking(true, ec);
  uint16_t port = 0;
  if (!ec) port = fresh->socket.local_endpoint(ec).port();
  if (ec) {
    streams_.close();
    return Error("listen udp 127.0.0.1:0: " + ec.message()).wrap("创建 UDP 透明代理监听失败");
  }
  const int fd = fresh->socket.native_handle();
  int size = kReceiveBuffer;
  int one = 1;
  // A burst waits in the socket, not in the kernel's drop count; what is dropped is counted.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
  // With IPPROTO_RAW the kernel expects the IP header in the data sent, which is what lets a reply
  // carry a chosen source address.
  fresh->raw = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fresh->raw < 0) {
    // Saved first, since closing the streams may change errno.
    int err = errno;
    streams_.close();
    return Error(goFormat("创建 UDP 回包套接字失败（需要 root 权限）: %s", std::strerror(err)));
  }
  (void)::setsockopt(fresh->raw, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  {
    // Published only once both sockets exist, so no reply can meet a half-built pair.
    std::lock_guard lock(openMu_);
    open_ = std::move(fresh);
  }
  datagramPort_.store(port);
  return {};
}

void DivertTrafficSource::close() {
  streams_.close();
  std::shared_ptr<Open> closing;
  {
    std::lock_guard lock(openMu_);
    // From here new receives and replies find nothing open, and a second close returns early.
    closing = std::move(open_);
  }
  datagramPort_.store(0);
  if (!closing) return;
  // The socket belongs to its loop; close it there so a pending wait sees the close.
  auto closed = std::make_shared<std::promise<void>>();
  // The handler owns the sockets and the promise, so both outlive a wait that gives up early.
  asio::post(closing->socket.get_executor(), [closing, closed] {
    asio::error_code ignored;
    closing->socket.close(ignored);
    closed->set_value();
  });
  // Bounded, so a loop that no longer runs cannot hang the closing thread.
  closed->get_future().wait_for(kCloseWait);
}

asio::awaitable<Result<InterceptedDatagram>> DivertTrafficSource::receiveDatagram() {
  std::shared_ptr<Open> open = current();
  if (!open) co_return closedSource();
  for (;;) {
    sockaddr_in from{};
    iovec iov{buffer_.data(), buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Reading comes before waiting, so a burst is drained without a trip through the loop for each
    // datagram.
    ssize_t n = ::recvmsg(open->socket.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Error(std::strerror(errno));
      auto [ec] = co_await open->socket.async_wait(asio::ip::udp::socket::wait_read, kNoThrow);
      if (ec || !open->socket.is_open()) co_return closedSource();
      continue;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
      uint32_t total = 0;
      std::memcpy(&total, CMSG_DATA(c), sizeof total);
      // The kernel reports a running total, so only the increase is added. Unsigned subtraction
      // survives a wrap: from 0xFFFFFFFE to 3 gives 5.
      dropped_.fetch_add(static_cast<int64_t>(total - overflowSeen_), std::memory_order_relaxed);
      overflowSeen_ = total;
    }
    const uint32_t sourceIp = ntohl(from.sin_addr.s_addr);
    const uint16_t sourcePort = ntohs(from.sin_port);
    auto found = findDatagram_ ? findDatagram_(sourceIp, sourcePort) : std::nullopt;
    // A datagram without a record has no known destination, and a truncated one is incomplete;
    // both are counted and the loop goes on.
    if (!found || (msg.msg_flags & MSG_TRUNC) != 0) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    DatagramRoute route;
    route.endpoint = found->socket;
    // A connected socket takes datagrams at the address it sends from; an unconnected one at
    // its bound address, or any local address when it is bound to none.
    route.process = destinationOf(found->connected || found->socketIp == 0 ? sourceIp : found->socketIp, sourcePort);
    // Set for connected sockets only; sendReply picks its path by it.
    if (found->connected) route.peer = found->target;
    // The payload is a view into the shared buffer, so it must be used or copied before the next
    // receive.
    co_return InterceptedDatagram{route, found->pid, found->target,
                                  std::span<const uint8_t>(buffer_.data(), static_cast<size_t>(n))};
  }
}

// Never waits: a full send buffer, like an unusable address or an oversized payload, gives false
// and the reply is not kept.
bool DivertTrafficSource::sendReply(const DatagramRoute& route, std::span<const uint8_t> sourceIp,
                                    uint16_t sourcePort, std::span<const uint8_t> payload) {
  std::shared_ptr<Open> open = current();
  uint32_t from = 0;
  if (!open || !ipv4Of(sourceIp, &from) || route.process.ipLength != 4 || payload.size() > kLargestDatagram)
    return false;
  sockaddr_in to = socketAddress(route.process);
  if (route.peer.ipLength == 4) {
    // The kernel shows the connected peer as the source: a reply from anyone else would not
    // have reached this socket.
    if (std::memcmp(route.peer.ip.data(), &from, 4) != 0 || route.peer.port != sourcePort) return false;
    ssize_t n = ::sendto(open->socket.native_handle(), payload.data(), payload.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&to), sizeof to);
    return n == static_cast<ssize_t>(payload.size());
  }
  struct {
    iphdr ip;
    udphdr udp;
  } header{};
  header.ip.version = 4;
  // Counted in 32-bit words: 5 make the 20-byte header without options.
  header.ip.ihl = 5;
  header.ip.ttl = 64;
  header.ip.protocol = IPPROTO_UDP;
  // A 100-byte payload gives 128 here and 108 in the UDP length. The size check above keeps the
  // sum within 65535, so the cast loses nothing.
  header.ip.tot_len = htons(static_cast<uint16_t>(sizeof header + payload.size()));
  // Already in network order. The kernel fills in the IP header checksum itself.
  header.ip.saddr = from;
  header.ip.daddr = to.sin_addr.s_addr;
  header.udp.source = htons(sourcePort);
  header.udp.dest = to.sin_port;
  header.udp.len = htons(static_cast<uint16_t>(sizeof header.udp + payload.size()));
  // A zero UDP checksum means none; the datagram never leaves this machine.
  iovec parts[2] = {{&header, sizeof header}, {const_cast<uint8_t*>(payload.data()), payload.size()}};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  ssize_t n = ::sendmsg(open->raw, &msg, MSG_DONTWAIT);
  // The count sent includes the 28 header bytes.
  return n == static_cast<ssize_t>(sizeof header + payload.size());
}

}  // namespace zundra
