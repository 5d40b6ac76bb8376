#pragma once
// The engine's control of traffic interception. The engine creates its driver and keeps it for
// its whole life; the driver's traffic reaches the relays through its TrafficSource, and its
// callbacks reach the engine only through InterceptionEvents.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "proxyhost/traffic_source.h"

namespace zundra {

class NetFilterDriver {
 public:
  virtual ~NetFilterDriver() = default;

  // Intercepts the process from now on.
  virtual Status AddProcess(int64_t pid) = 0;
  // Ends interception; does nothing unless the driver is ready.
  virtual void Close() = 0;
  virtual bool Ready() const = 0;
  virtual Status RemoveProcess(int64_t pid) = 0;
  // Replaces the target executable names; the block flag is the engine's to keep.
  virtual Status SetPolicy(const std::vector<std::string>& names, bool blockLocal) = 0;
  // Starts interception into traffic(), which the engine has opened. Idempotent once it has
  // succeeded.
  virtual Status Start() = 0;
  // Where the intercepted traffic arrives; lives as long as the driver.
  virtual TrafficSource& traffic() = 0;
};

}  // namespace zundra
