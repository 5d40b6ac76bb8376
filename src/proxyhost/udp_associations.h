#pragma once
// UDP relay associations per driver endpoint, and the nodes known to refuse UDP.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/sync.h"
#include "upstream/proxy_config.h"

namespace zundra {

// One endpoint's association with its node; the UDP relay supplies the sockets.
class UdpAssociation {
 public:
  UdpAssociation(uint64_t endpointId, int64_t processId, ProxyConfig node)
      : endpoint(endpointId), pid(processId), config(std::move(node)) {}
  virtual ~UdpAssociation() = default;

  const uint64_t endpoint;
  const int64_t pid;
  const ProxyConfig config;
  std::atomic<int64_t> lastUsed{0};  // nanoseconds since 1970-01-01 UTC

  // Runs once however often it is called: raises `closed`, then closes the sockets.
  void close() {
    std::call_once(once_, [this] {
      closed_.raise();
      closeSockets();
    });
  }
  OneShotSignal& closed() { return closed_; }

 protected:
  // The UDP socket, then the control connection when there is one.
  virtual void closeSockets() = 0;

 private:
  std::once_flag once_;
  OneShotSignal closed_;
};

using UdpAssociationPtr = std::shared_ptr<UdpAssociation>;

// What the UDP relay did, for the host's diagnostics and the tests.
struct UdpRelayCounters {
  std::atomic<int64_t> sent{0};            // datagrams that left for a node
  std::atomic<int64_t> dropped{0};         // datagrams not sent: no node, no UDP, a failure
  std::atomic<int64_t> replies{0};         // replies handed to the process
  std::atomic<int64_t> repliesDropped{0};  // replies that did not decode or were refused
  std::atomic<int64_t> associations{0};    // associations made
};

class UdpAssociationTable {
 public:
  // Stores the association, returning the one it replaced (to be closed by the caller).
  UdpAssociationPtr insert(UdpAssociationPtr association);
  UdpAssociationPtr find(uint64_t endpoint) const;
  // Removes and returns the endpoint's association.
  UdpAssociationPtr remove(uint64_t endpoint);
  // Removes the endpoint's entry only if it is this association (closeUDPIfCurrent).
  bool removeIfCurrent(const UdpAssociationPtr& association);
  size_t size() const;
  std::vector<UdpAssociationPtr> takeProcess(int64_t pid);
  std::vector<UdpAssociationPtr> takeAll();
  // Endpoints of the associations last used before `unixNanos`.
  std::vector<uint64_t> collectIdle(int64_t unixNanos) const;

  bool isUDPUnsupported(const ProxyConfig& config) const;
  void setUDPUnsupportedCache(bool unsupported, const ProxyConfig& config);

  UdpRelayCounters& counters() { return counters_; }

 private:
  mutable std::mutex mu_;  // udpMu
  std::unordered_map<uint64_t, UdpAssociationPtr> associations_;
  std::set<ProxyConfig> unsupported_;
  UdpRelayCounters counters_;
};

}  // namespace zundra
