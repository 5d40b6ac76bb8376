#pragma once
// "Remotes" for interception tests that tell which node (or none) traffic came through: a TCP
// server that answers every connection with the source address it sees and closes, and a UDP
// server that echoes every datagram and remembers its source. Linux-only test support.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/private_network.h"

namespace zundra::testing {

// A socket bound to ip:port (port 0: any free one) and the thread that serves it. Declared last
// in its owner, so the thread has stopped before the owner's other members go.
class ServedSocket {
 public:
  ServedSocket(int type, const char* ip, int port) {
    fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (type == SOCK_STREAM) ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ServedSocket() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  ServedSocket(const ServedSocket&) = delete;
  ServedSocket& operator=(const ServedSocket&) = delete;

  // Runs `serveOne` until the socket is stopped.
  void serve(std::function<void()> serveOne) {
    thread_ = std::thread([this, serveOne = std::move(serveOne)] {
      while (!stop_) serveOne();
    });
  }
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline std::string ipText(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

// Listens on all addresses of the test's namespace.
class SourceEchoServer {
 public:
  explicit SourceEchoServer(int port = 0) : socket_(SOCK_STREAM, "0.0.0.0", port) {
    socket_.serve([this] {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int c = ::accept(socket_.fd(), reinterpret_cast<sockaddr*>(&peer), &len);
      if (c < 0) return;
      std::string line = ipText(peer) + "\n";
      (void)::write(c, line.data(), line.size());
      ::close(c);
    });
  }
  int port() const { return socket_.port(); }

 private:
  ServedSocket socket_;
};

// Echoes every datagram back to its sender from ip:port, remembering the sender's address.
class UdpSourceEcho {
 public:
  explicit UdpSourceEcho(const char* ip = kPrivateTargetIP) : ip_(ip), socket_(SOCK_DGRAM, ip, 0) {
    socket_.serve([this] {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      ssize_t n = ::recvfrom(socket_.fd(), buffer_.data(), buffer_.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
      if (n < 0) return;
      {
        std::lock_guard lock(mu_);
        lastSource_ = ipText(peer);
      }
      (void)::sendto(socket_.fd(), buffer_.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), len);
    });
  }
  int port() const { return socket_.port(); }
  std::string address() const { return ip_ + ":" + std::to_string(port()); }
  // The source address of the last datagram that came; "" before any.
  std::string lastSource() const {
    std::lock_guard lock(mu_);
    return lastSource_;
  }

 private:
  std::string ip_;
  std::vector<char> buffer_ = std::vector<char>(65536);
  mutable std::mutex mu_;
  std::string lastSource_;
  ServedSocket socket_;
};

}  // namespace zundra::testing
