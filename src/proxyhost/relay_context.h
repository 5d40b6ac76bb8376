#pragma once
// What a relay works with, instead of the whole engine: the assignments it counts into, the registries a node change or the cleanup closes it through,
// its timings, and the count of running relays the engine waits for.

#include <chrono>

#include "base/log_rate_limit.h"
#include "base/sync.h"
#include "proxyhost/assignments.h"
#include "proxyhost/relay_registry.h"
#include "proxyhost/traffic_source.h"
#include "proxyhost/udp_associations.h"

namespace zundra {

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

struct RelayContext {
  AssignmentTable& assignments;  // lookups, byte counters, connection state
  RelayRegistry& relays;
  UdpAssociationTable& udp;
  const RelayTimings& timings;
  WaitGroup& workers;  // running relays and loops; the engine's close waits for it
  LogRateLimit& shortageLog;  // dials that found no descriptor left
};

}  // namespace zundra
