#pragma once
// What an interception driver may ask the engine and tell it, from its own threads: nothing
// here waits, so a driver's callbacks can use all of it.

#include <cstdint>
#include <span>

namespace zundra {

// A close notice of the driver: the endpoint and whether it was UDP.
struct ClosedEvent {
  uint64_t endpoint = 0;
  bool udp = false;
};

class InterceptionEvents {
 public:
  virtual ~InterceptionEvents() = default;

  // Whether the process has a node.
  virtual bool isAssigned(int64_t pid) const = 0;
  // Whether a target process without a node is cut off.
  virtual bool shouldBlockUnassigned() const = 0;
  // Destinations that are never proxied; `ip` has 4 or 16 bytes, or none.
  virtual bool shouldBypassTarget(std::span<const uint8_t> ip, int port) const = 0;
  // Hands the notice to the engine without waiting; false when its queue was full and the
  // notice was dropped (and counted).
  virtual bool endpointClosed(const ClosedEvent& event) = 0;
  // The engine's clock: nanoseconds since 1970-01-01 UTC.
  virtual int64_t now() const = 0;
};

}  // namespace zundra
