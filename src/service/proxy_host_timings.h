#pragma once
// The periods with which the service watches and recovers its proxy host. The service uses the
// defaults; tests give shorter ones so that hours of waiting become a second.

#include <array>
#include <chrono>

#include "service/proxy_host_supervisor.h"

namespace zundra {

struct ProxyHostTimings {
  // The beat of the traffic and health loops.
  std::chrono::milliseconds loopPeriod{1000};
  // Between a failed health exchange and its one retry.
  std::chrono::milliseconds healthRetryPause{500};
  // After the first, second and third failed restart attempt of a recovery pass.
  std::array<std::chrono::milliseconds, 3> attemptPauses{
      {std::chrono::milliseconds(2000), std::chrono::milliseconds(5000), std::chrono::milliseconds(10000)}};
  // Rest after a pass whose three attempts failed, so the driver is not reloaded in a tight loop.
  std::chrono::milliseconds cooldown{60000};
  // Every exchange of the loops and of recovery.
  std::chrono::milliseconds exchangeTimeout = kProxyHostExchangeTimeout;
};

}  // namespace zundra
