#pragma once
// The proxy engine: per-process assignments, the switch for target processes without a node,
// and the relays of the driver's intercepted traffic on a few Asio event loops (one thread
// each) while the engine runs. Drivers see it only as InterceptionEvents; relays only through
// their RelayContext.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "base/sync.h"
#include "proxyhost/assignments.h"
#include "proxyhost/interception_events.h"
#include "proxyhost/netfilter_driver.h"
#include "proxyhost/relay_context.h"
#include "proxyhost/relay_registry.h"
#include "proxyhost/udp_associations.h"
#include "upstream/proxy_config.h"

namespace zundra {

class ProxyEngine final : public InterceptionEvents {
 public:
  static constexpr size_t kClosedEventCapacity = 8192;

  using DriverFactory = std::function<std::unique_ptr<NetFilterDriver>(InterceptionEvents&)>;
  using Clock = AssignmentTable::Clock;

  // Creates the driver through `makeDriver`; nothing is started.
  explicit ProxyEngine(const DriverFactory& makeDriver, Clock clock = {});
  ~ProxyEngine() override;
  ProxyEngine(const ProxyEngine&) = delete;
  ProxyEngine& operator=(const ProxyEngine&) = delete;

  // ---- control loop ----
  Status start();
  void close();
  Status setPolicy(const std::vector<std::string>& names, bool blockLocal);
  Status addAssignment(int64_t pid, int64_t udpCapability, const ProxyConfig& config);
  void removeAssignment(int64_t pid);
  TrafficTotals traffic(int64_t pid) const { return assignments_.traffic(pid); }
  ConnectionState connectionState(int64_t pid) const { return assignments_.connectionState(pid); }
  bool driverReady() const { return driver_->Ready(); }
  bool started() const { return started_.load(); }
  // Before start; the defaults are the product's.
  void setRelayTimings(const RelayTimings& timings) { relayTimings_ = timings; }

  // ---- the driver's view (its own threads; never waits) ----
  bool isAssigned(int64_t pid) const override { return assignments_.find(pid) != nullptr; }
  bool shouldBlockUnassigned() const override { return assignments_.blockLocal(); }
  bool shouldBypassTarget(std::span<const uint8_t> ip, int port) const override;
  bool endpointClosed(const ClosedEvent& event) override;
  int64_t now() const override { return assignments_.now(); }

  // ---- what the relays get, and what tests look at ----
  AssignmentPtr assignmentFor(int64_t pid) const { return assignments_.find(pid); }
  RelayContext& relayContext() { return relayContext_; }
  // Close notices dropped because their queue was full.
  int64_t droppedClosedEvents() const { return droppedClosedEvents_.load(); }
  // Fires when the engine stops.
  std::stop_token stopToken() const { return stop_.get_token(); }

 private:
  struct Runtime;

  void startRuntime();
  void startBackgroundTasks();
  // Waits for `workers` (about a second at most when bounded), then stops the loops.
  void finishRuntime(bool boundedWait);
  static void closeTaken(const std::vector<UdpAssociationPtr>& associations, const std::vector<RelayPairPtr>& pairs);

  AssignmentTable assignments_;
  RelayTimings relayTimings_;
  RelayRegistry relays_;
  UdpAssociationTable udp_;
  BoundedQueue<ClosedEvent> closedEvents_{kClosedEventCapacity};
  std::atomic<int64_t> droppedClosedEvents_{0};
  WaitGroup workers_;
  LogRateLimit shortageLog_;
  RelayContext relayContext_{assignments_, relays_, udp_, relayTimings_, workers_, shortageLog_};

  std::stop_source stop_;
  std::unique_ptr<Runtime> runtime_;
  std::atomic<bool> started_{false};

  // Last: created after, and destroyed before, everything it may call back into.
  std::unique_ptr<NetFilterDriver> driver_;
};

}  // namespace zundra
