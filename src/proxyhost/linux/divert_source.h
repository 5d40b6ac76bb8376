#pragma once
// The Linux driver's traffic source. Streams arrive at the loopback listener (the kernel keeps
// their original destination by source port). Datagrams arrive at a UDP socket on 127.0.0.1:
// the kernel sends an assigned target's datagram there from a source address that names the
// slot where it wrote the datagram's process, socket and original destination, so each
// datagram is resolved with a read of mapped memory and no call.
//
// Replies go out at once, nothing is queued: to an unconnected process socket from the peer's
// own address (a raw socket writes the headers, so any address works, even one that is also
// in use on this machine); to a connected one from the relay's socket, which is its kernel
// peer, and the kernel shows the application the peer it connected to.

#include <asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "proxyhost/redirect_source.h"
#include "proxyhost/traffic_source.h"

namespace zundra {

// What the kernel recorded for a diverted datagram.
struct DivertedDatagram {
  uint64_t socket = 0;  // the process socket's cookie
  int64_t pid = 0;
  Destination target;
  uint32_t socketIp = 0;  // the process socket's bound address (host order); 0 = any
  bool connected = false;
};

class DivertTrafficSource final : public TrafficSource {
 public:
  // The record of a datagram from sourceIp (host order):sourcePort, if the kernel wrote one.
  using FindDatagram = std::function<std::optional<DivertedDatagram>(uint32_t sourceIp, uint16_t sourcePort)>;
  static constexpr int kReceiveBuffer = 4 << 20;

  DivertTrafficSource(InterceptionEvents& events, RedirectTrafficSource::ClaimByPort claimStream,
                      FindDatagram findDatagram);
  ~DivertTrafficSource() override;

  Status open(const std::vector<asio::any_io_executor>& loops) override;
  void close() override;
  size_t streamListeners() const override { return streams_.streamListeners(); }
  asio::awaitable<Result<InterceptedStream>> acceptStream(size_t listener) override {
    return streams_.acceptStream(listener);
  }
  asio::awaitable<Result<InterceptedDatagram>> receiveDatagram() override;
  bool sendReply(const DatagramRoute& route, std::span<const uint8_t> sourceIp, uint16_t sourcePort,
                 std::span<const uint8_t> payload) override;
  // Datagrams the socket's buffer could not take, and datagrams nobody diverted.
  int64_t droppedDatagrams() const override { return dropped_.load(std::memory_order_relaxed); }
  void forgetEndpoint(uint64_t endpoint) override { streams_.forgetEndpoint(endpoint); }
  void forgetProcess(int64_t pid) override { streams_.forgetProcess(pid); }
  void forgetUnclaimedBefore(int64_t unixNanos) override { streams_.forgetUnclaimedBefore(unixNanos); }

  uint16_t listenerPort() const { return streams_.listenerPort(); }
  // 0 while closed.
  uint16_t datagramPort() const { return datagramPort_.load(); }

 private:
  struct Open;
  std::shared_ptr<Open> current() const;

  RedirectTrafficSource streams_;
  FindDatagram findDatagram_;
  std::atomic<uint16_t> datagramPort_{0};
  std::atomic<int64_t> dropped_{0};
  uint32_t overflowSeen_ = 0;  // the kernel's running drop count at the last datagram
  mutable std::mutex openMu_;
  std::shared_ptr<Open> open_;
  std::vector<uint8_t> buffer_;  // the last datagram handed out lives here
};

}  // namespace zundra
