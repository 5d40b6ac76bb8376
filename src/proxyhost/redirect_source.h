#pragma once
// The traffic source of a driver that rewrites connections to a loopback listener (the SDK
// binding and the test driver): its connect callback asks prepareTCP, which records where the
// connection meant to go under its local port and answers the listener's port; the listener
// claims the record when the connection arrives. Outgoing datagrams come in through queueUDP;
// replies go back through the driver's own reply queue.

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/log_rate_limit.h"
#include "platform/open_file_limit.h"
#include "proxyhost/interception_events.h"
#include "proxyhost/redirect_table.h"
#include "proxyhost/traffic_source.h"

namespace zundra {

// The connect callback's answer for a new connection.
struct TcpVerdict {
  uint16_t redirectPort = 0;  // 0: do not redirect
  bool block = false;
};

class RedirectTrafficSource final : public TrafficSource {
 public:
  static constexpr size_t kDatagramCapacity = 1024;

  // The driver's reply queue (QueueUDPReply): endpoint, source IP and port, payload ->
  // accepted.
  using QueueReply = std::function<bool(uint64_t endpoint, std::span<const uint8_t> sourceIp, uint16_t sourcePort,
                                        std::span<const uint8_t> payload)>;

  // Where a driver that rewrites inside the kernel keeps its records: the stream from
  // 127.0.0.1:clientPort, when the source has no record of its own for it.
  using ClaimByPort = std::function<std::optional<RedirectRecord>(uint16_t clientPort)>;

  RedirectTrafficSource(InterceptionEvents& events, QueueReply queueReply, ClaimByPort kernelRecords = {});
  ~RedirectTrafficSource() override;

  // Listens on 127.0.0.1 with a port the system picks (one port for all listeners).
  Status open(const std::vector<asio::any_io_executor>& loops) override;
  void close() override;
  size_t streamListeners() const override { return streamListeners_.load(); }
  asio::awaitable<Result<InterceptedStream>> acceptStream(size_t listener) override;
  asio::awaitable<Result<InterceptedDatagram>> receiveDatagram() override;
  bool sendReply(const DatagramRoute& route, std::span<const uint8_t> sourceIp, uint16_t sourcePort,
                 std::span<const uint8_t> payload) override;
  int64_t droppedDatagrams() const override { return droppedDatagrams_.load(std::memory_order_relaxed); }
  void forgetEndpoint(uint64_t endpoint) override { redirects_.dropEndpoint(endpoint); }
  void forgetProcess(int64_t pid) override { redirects_.dropProcess(pid); }
  void forgetUnclaimedBefore(int64_t unixNanos) override { redirects_.dropCreatedBefore(unixNanos); }

  // ---- the driver's callbacks (their own threads; never wait) ----
  // For a new IPv4 connection of a target process: lets bypassed destinations through, cuts
  // off or lets through a process without a node, and otherwise records the destination and
  // answers the listener's port.
  TcpVerdict prepareTCP(uint64_t endpoint, int64_t pid, int ipVersion, uint16_t localPort,
                        std::span<const uint8_t> ip, uint16_t port);
  // Copies an outgoing datagram of an assigned process for the relay without waiting; false
  // (the datagram is dropped) for a process without a node, a full queue or a closed source.
  bool queueUDP(uint64_t endpoint, int64_t pid, std::span<const uint8_t> ip, uint16_t port,
                std::span<const uint8_t> payload);

  // 0 while closed.
  uint16_t listenerPort() const { return listenerPort_.load(); }
  size_t pendingRecords() const { return redirects_.size(); }

 private:
  struct Datagram {
    uint64_t endpoint = 0;
    int64_t pid = 0;
    Destination target;
    std::vector<uint8_t> payload;
  };
  struct Open;

  // The accept failed for lack of descriptors: see the definition.
  asio::awaitable<Error> closeWaiting(asio::ip::tcp::acceptor& listener, Error failure);

  InterceptionEvents& events_;
  QueueReply queueReply_;
  ClaimByPort kernelRecords_;
  RedirectTable redirects_;
  std::atomic<uint16_t> listenerPort_{0};
  std::atomic<size_t> streamListeners_{0};
  std::atomic<int64_t> droppedDatagrams_{0};
  std::mutex openMu_;  // guards open_ against callbacks queueing datagrams
  std::shared_ptr<Open> open_;
  Datagram current_;  // the datagram the last receiveDatagram handed out
  platform::SpareDescriptor spare_;
  LogRateLimit shortageLog_;
};

}  // namespace zundra
