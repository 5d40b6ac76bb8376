#pragma once
// Relay pairs and UDP associations that count how often they were closed.

#include <atomic>

#include "proxyhost/relay_registry.h"
#include "proxyhost/udp_associations.h"

namespace zundra::testing {

class CountingPair : public RelayPair {
 public:
  void closeBoth() override { closes.fetch_add(1); }
  std::atomic<int> closes{0};
};

class CountingAssociation : public UdpAssociation {
 public:
  using UdpAssociation::UdpAssociation;
  std::atomic<int> socketCloses{0};

 protected:
  void closeSockets() override { socketCloses.fetch_add(1); }
};

}  // namespace zundra::testing
