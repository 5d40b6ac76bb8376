#include "support/probe_targets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/private_network.h"

namespace zundra::testing {

namespace {

// Errors come back as the first tuple element instead of being thrown, so each loop decides
// whether to end or go on.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

std::atomic<int> httpCount{0};
std::atomic<int> dnsCount{0};

asio::awaitable<void> httpSession(asio::ip::tcp::socket s) {
  std::array<char, 4096> buf;
  std::string request;
  // The header may arrive in pieces, so the blank line is sought in everything read so far. A
  // request that reaches 65536 bytes without one is answered too.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) co_return;
    request.append(buf.data(), n);
  }
  // Counted before the answer is sent, so a client that has its answer finds the request already
  // counted.
  ++httpCount;
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nok";
  co_await asio::async_write(s, asio::buffer(kAnswer), kNoThrow);
}

asio::awaitable<void> httpAccept(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kNoThrow);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), httpSession(std::move(s)), asio::detached);
  }
}

// Answers every query with its question and "no such name".
asio::awaitable<void> dnsServe(asio::ip::udp::socket& socket) {
  std::array<uint8_t, 4096> buf;
  asio::ip::udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, kNoThrow);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    // A DNS header is 12 bytes; anything shorter is dropped, and a passing receive error does not
    // end the responder.
    if (ec || n < 12) continue;
    ++dnsCount;
    // The mask 0x79 keeps the opcode and RD and clears AA and TC: a plain query's 0x01 becomes
    // 0x81.
    buf[2] = static_cast<uint8_t>(0x80 | (buf[2] & 0x79));  // response, same opcode, RD kept
    buf[3] = 0x83;                                           // RA, NXDOMAIN
    co_await socket.async_send_to(asio::buffer(buf.data(), n), from, kNoThrow);
  }
}

struct Responders {
  asio::io_context io;
  asio::ip::tcp::acceptor http{io};
  asio::ip::udp::socket dns{io};
  std::thread thread;
};

std::string start() {
  // Must come first: without the namespace, the address would be added to the machine's own
  // loopback.
  if (auto problem = enterPrivateNetwork(); !problem.empty()) return problem;
  std::string cmd = std::string("ip addr add ") + kProbeTargetIP + "/32 dev lo";
  if (std::system(cmd.c_str()) != 0) return "cannot put 1.1.1.1 on the private namespace's loopback";
  // Lives for the whole test program; its thread ends with the process.
  auto* r = new Responders();
  const auto address = asio::ip::make_address_v4(kProbeTargetIP);
  std::error_code ec;
  r->http.open(asio::ip::tcp::v4(), ec);
  if (!ec) r->http.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) r->http.bind({address, 80}, ec);
  if (!ec) r->http.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "cannot start the HTTP responder on 1.1.1.1:80: " + ec.message();
  r->dns.open(asio::ip::udp::v4(), ec);
  if (!ec) r->dns.bind({address, 53}, ec);
  if (ec) return "cannot start the DNS responder on 1.1.1.1:53: " + ec.message();
  asio::co_spawn(r->io, httpAccept(r->http), asio::detached);
  asio::co_spawn(r->io, dnsServe(r->dns), asio::detached);
  // Both coroutines are spawned before this, since run returns at once when it has no work. The
  // sockets are already bound, so clients may connect as soon as start returns.
  r->thread = std::thread([r] { r->io.run(); });
  r->thread.detach();
  return {};
}

}  // namespace

std::string ProbeTargets::enter() {
  static const std::string outcome = start();
  return outcome;
}

int ProbeTargets::httpRequests() { return httpCount.load(); }
int ProbeTargets::dnsQueries() { return dnsCount.load(); }

std::string usePrivateHosts(const std::string& content) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("cannot make a private mount namespace: ") + std::strerror(errno);
  // Mounts copied from a shared parent still propagate, and the bind mount below would then show
  // up outside this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make the mounts private: ") + std::strerror(errno);
  }
  char path[] = "/tmp/zundra-hosts-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "cannot make the hosts file";
  ::close(fd);
  // The temporary stream closes at the end of this statement, so the text is in the file before it
  // is mounted.
  std::ofstream(path) << content;
  if (::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("cannot place the private hosts file: ") + std::strerror(errno);
  }
  ::unlink(path);  // the mount keeps it
  return {};
}

SilentAddress::SilentAddress() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port was left 0, so the kernel picks a free one and getsockname writes it into the address
  // that the connect below uses.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 0) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  // One connection that is never accepted fills the queue of length 0.
  parked_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(parked_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  // Set only once the queue is filled; after a failed step the port stays 0.
  port_ = ntohs(a.sin_port);
}

SilentAddress::~SilentAddress() {
  if (parked_ >= 0) ::close(parked_);
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace zundra::testing
