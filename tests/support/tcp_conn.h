/*
 * Puts a kernel socket behind the Conn interface, so blocking protocol code can talk to a server
 * in the same test. A connection begins as a socket bound to a local port and is connected in a
 * second step; dialling joins the two. Reads and writes wait in poll for the socket to be ready,
 * and that is where the stored deadline is checked. The object owns the descriptor from
 * construction until it is closed or destroyed.
 */
#pragma once
// A blocking TCP Conn on loopback with deadlines (poll), for tests of the blocking protocol
// code against real servers. Linux-only test support.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/conn.h"

namespace zundra::testing {

class TcpConn final : public Conn {
 public:
  static std::unique_ptr<TcpConn> dial(int port) {
    auto conn = bound();
    // When the connect fails, the half-made object is destroyed here and its destructor closes the
    // descriptor.
    if (!conn || !conn->connectTo(port)) return nullptr;
    return conn;
  }
  // A socket bound to a free local port of 127.0.0.1, not yet connected: its port is known
  // before the connection is made.
  static std::unique_ptr<TcpConn> bound() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port; localPort reads the choice back.
    sockaddr_in a = loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // No object owns the descriptor yet, so a failed bind must close it by hand.
      if (fd >= 0) ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<TcpConn>(new TcpConn(fd, 0));
  }
  int localPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
  }
  bool connectTo(int port) {
    port_ = port;
    sockaddr_in a = loopback(port);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Connects to an IPv4 address other than loopback (inside a private network namespace).
  bool connectTo(const char* ipv4, int port) {
    port_ = port;
    sockaddr_in a = loopback(port);
    if (::inet_pton(AF_INET, ipv4, &a.sin_addr) != 1) return false;
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Ends only the sending side: the peer sees end of stream, while reads here still work.
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }
  ~TcpConn() override { (void)close(); }

  Result<size_t> read(std::span<uint8_t> buffer) override {
    // Must come before recv, whose 0 for an empty buffer would be taken for the peer's end of
    // stream.
    if (buffer.empty()) return size_t{0};
    if (auto s = wait(POLLIN); !s) return s.error();
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n == 0) return endOfStream();
    if (n < 0) return Error(std::strerror(errno));
    return static_cast<size_t>(n);
  }
  Result<size_t> write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      if (auto s = wait(POLLOUT); !s) return s.error();
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
      // error return instead of a SIGPIPE that would end the test program.
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0) return Error(std::strerror(errno));
      done += static_cast<size_t>(n);
    }
    return done;
  }
  Status close() override {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close, such as the destructor's, do nothing.
    fd_ = -1;
    return {};
  }
  Status setDeadline(Deadline deadline) override {
    deadline_ = deadline;
    return {};
  }
  std::string remoteAddress() const override { return "127.0.0.1:" + std::to_string(port_); }

 private:
  TcpConn(int fd, int port) : fd_(fd), port_(port) {}
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  Status wait(short events) {
    int timeout = -1;
    // A default Deadline means none, and poll then gets -1 and waits without limit.
    if (deadline_ != Deadline{}) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      // Whole milliseconds count: 0.4 ms left becomes 0 and times out at once. A negative rest
      // must not reach poll, which would wait forever on it.
      if (left.count() <= 0) return timeoutError();
      timeout = static_cast<int>(left.count());
    }
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, timeout);
    // A hang-up or socket error also makes poll return above 0; the recv or send that follows then
    // reports it.
    if (r == 0) return timeoutError();
    if (r < 0) return Error(std::strerror(errno));
    return {};
  }

  int fd_;
  int port_;
  Deadline deadline_{};
};

}  // namespace zundra::testing
