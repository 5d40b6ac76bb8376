#pragma once
// Intercepted traffic as the relays see it, whichever driver intercepted it: a stream that
// arrives with its process and original destination, a datagram with its process, source and
// original destination, and the way back for the datagram's replies. How the driver learnt
// them (a record made when it rewrote the connection, or the kernel) stays behind this seam.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "proxyhost/destination.h"

namespace zundra {

struct InterceptedStream {
  asio::ip::tcp::socket socket;  // the process's connection
  int64_t pid = 0;
  Destination target;  // where the process meant to connect
  // Keep-alive and no-delay are on already (the listener's settings, which the connection took
  // over when it was accepted).
  bool tcpOptionsSet = false;
};

// Where a datagram came from, so its replies find the process's socket again.
struct DatagramRoute {
  uint64_t endpoint = 0;  // the driver's endpoint id
  Destination process;    // the process socket's own address, for drivers that answer by it
  Destination peer;       // a connected socket's peer (it takes replies from no one else)
};

struct InterceptedDatagram {
  DatagramRoute route;
  int64_t pid = 0;
  Destination target;                // where the process meant to send it
  std::span<const uint8_t> payload;  // valid until the next receiveDatagram
};

class TrafficSource {
 public:
  virtual ~TrafficSource() = default;

  // Opens what the traffic arrives on; fails with the system's text. Streams arrive on a listener
  // per loop of `loops` where the system lets listeners share a port (a connection is then
  // accepted and relayed on one thread), else on one listener on the first loop; datagrams
  // arrive on the first loop.
  virtual Status open(const std::vector<asio::any_io_executor>& loops) = 0;
  // Closes it from any thread; waits about a second at most for its loop. Pending awaits end
  // with an error. The source may be opened again afterwards.
  virtual void close() = 0;

  // How many stream listeners are open: listener i is on loop i of those given to open.
  virtual size_t streamListeners() const = 0;
  // The next intercepted connection on listener `listener`, on that listener's loop; one caller
  // per listener. An error of kind NotFound means nothing to relay and nothing to wait for: a
  // connection arrived that was not intercepted traffic, or could not be taken for lack of
  // descriptors (it has been closed); any other error is the accept's own, or the close of the
  // source.
  virtual asio::awaitable<Result<InterceptedStream>> acceptStream(size_t listener) = 0;
  // The next intercepted datagram; one caller at a time.
  virtual asio::awaitable<Result<InterceptedDatagram>> receiveDatagram() = 0;
  // Delivers a reply to the process as sent from sourceIp (4 or 16 bytes) and sourcePort.
  // Never waits; false when it was refused.
  virtual bool sendReply(const DatagramRoute& route, std::span<const uint8_t> sourceIp, uint16_t sourcePort,
                         std::span<const uint8_t> payload) = 0;

  // Outgoing datagrams dropped before the relay took them (its queue was full).
  virtual int64_t droppedDatagrams() const { return 0; }

  // Housekeeping of what the source remembers about streams not yet accepted: the driver saw
  // the endpoint close; the process lost its node; records older than the given time.
  virtual void forgetEndpoint(uint64_t /*endpoint*/) {}
  virtual void forgetProcess(int64_t /*pid*/) {}
  virtual void forgetUnclaimedBefore(int64_t /*unixNanos*/) {}
};

}  // namespace zundra
