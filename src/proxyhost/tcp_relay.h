#pragma once
// The TCP relay: redirected connections of intercepted processes, accepted on the engine's
// loopback listener and carried through their nodes. The engine (proxy_engine.h) holds the
// tables; this module runs the loops and the relays on the engine's thread pool.

#include <chrono>
#include <cstdint>

namespace zundra {

class ProxyEngine;

// Periods and ages of the relay; tests shorten them. Ages are measured on the engine's clock.
struct RelayTimings {
  std::chrono::nanoseconds cleanupPeriod = std::chrono::seconds(10);
  std::chrono::nanoseconds recordAge = std::chrono::seconds(15);   // unclaimed redirect records
  std::chrono::nanoseconds udpIdle = std::chrono::seconds(60);     // UDP associations
  std::chrono::nanoseconds relayIdle = std::chrono::hours(6);      // relayed connections
  std::chrono::nanoseconds secondHalfLimit = std::chrono::seconds(90);
  std::chrono::milliseconds acceptBackoffFirst{5};
  std::chrono::milliseconds acceptBackoffMax{1280};
};

// The connect callback's answer for a new connection.
struct TcpVerdict {
  uint16_t redirectPort = 0;  // 0: do not redirect
  bool block = false;
};

// Starts the accept and cleanup loops on the engine's pool; each is counted in the engine's
// workers and ends when its stop token fires.
void startTcpRelay(ProxyEngine& engine);

// Takes close notices of the driver until the stop token fires (a thread of its own: the
// notices come through a blocking queue).
void closedLoop(ProxyEngine& engine);

}  // namespace zundra
