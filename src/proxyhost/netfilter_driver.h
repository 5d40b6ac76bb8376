#pragma once
// The engine's only view of traffic interception. The engine creates its driver and keeps it
// for its whole life; callbacks of a real driver reach back into the engine on their own threads.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace zundra {

class NetFilterDriver {
 public:
  virtual ~NetFilterDriver() = default;

  // Intercepts the process from now on.
  virtual Status AddProcess(int64_t pid) = 0;
  // Ends interception; does nothing unless the driver is ready.
  virtual void Close() = 0;
  // Queues a UDP datagram for delivery to the endpoint's socket, as sent from the source
  // address (4 or 16 bytes) and port; false when it was not accepted.
  virtual bool QueueUDPReply(uint64_t endpoint, std::span<const uint8_t> sourceIp, uint16_t sourcePort,
                             std::span<const uint8_t> payload) = 0;
  virtual bool Ready() const = 0;
  virtual Status RemoveProcess(int64_t pid) = 0;
  // Replaces the target executable names; the block flag is the engine's to keep.
  virtual Status SetPolicy(const std::vector<std::string>& names, bool blockLocal) = 0;
  // Starts interception, redirecting to the engine's listener on 127.0.0.1:listenerPort.
  // Idempotent once it has succeeded.
  virtual Status Start(uint16_t listenerPort) = 0;
};

}  // namespace zundra
