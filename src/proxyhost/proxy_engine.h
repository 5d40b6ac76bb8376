#pragma once
// The proxy engine: per-process assignments with their counters and connection state, the
// switch for target processes without a node, and everything the relays need (the loopback
// listener, the redirect records, the live relays, the UDP associations) on one Asio
// io_context served by a small thread pool while the engine runs.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "base/sync.h"
#include "proxyhost/netfilter_driver.h"
#include "upstream/proxy_config.h"
#include "proxyhost/redirect_table.h"
#include "proxyhost/relay_registry.h"
#include "proxyhost/tcp_relay.h"
#include "proxyhost/udp_associations.h"

namespace zundra {

// A process's node with its byte counters and connection state. Relays keep using a record
// that was replaced meanwhile; they then count into the old one.
class Assignment {
 public:
  explicit Assignment(ProxyConfig node) : config(std::move(node)) {}

  const ProxyConfig config;
  std::atomic<int64_t> sent{0};         // bytes written towards the node
  std::atomic<int64_t> received{0};     // bytes written back to the process
  std::atomic<bool> established{false};
  std::atomic<int64_t> lastSuccess{0};  // nanoseconds since 1970-01-01 UTC; 0 = never
  std::atomic<int32_t> failures{0};
  std::atomic<bool> udpDisabled{false};

  std::string lastError() const;

 private:
  friend class ProxyEngine;
  mutable std::mutex stateMu_;  // makes each state change whole; guards lastError_
  std::string lastError_;
};

using AssignmentPtr = std::shared_ptr<Assignment>;

// A close notice of the driver: the endpoint and whether it was UDP.
struct ClosedEvent {
  uint64_t endpoint = 0;
  bool udp = false;
};

struct TrafficTotals {
  int64_t sent = 0;
  int64_t received = 0;
};

struct ConnectionState {
  bool established = false;
  std::string lastError;
};

class ProxyEngine {
 public:
  static constexpr size_t kClosedEventCapacity = 8192;
  static constexpr size_t kUdpQueueCapacity = 1024;

  using DriverFactory = std::function<std::unique_ptr<NetFilterDriver>(ProxyEngine&)>;
  using Clock = std::function<int64_t()>;  // nanoseconds since 1970-01-01 UTC

  // Creates the driver through `makeDriver`; nothing is started.
  explicit ProxyEngine(const DriverFactory& makeDriver, Clock clock = {});
  ~ProxyEngine();
  ProxyEngine(const ProxyEngine&) = delete;
  ProxyEngine& operator=(const ProxyEngine&) = delete;

  // ---- control loop ----
  Status start();
  void close();
  Status setPolicy(const std::vector<std::string>& names, bool blockLocal);
  Status addAssignment(int64_t pid, int64_t udpCapability, const ProxyConfig& config);
  void removeAssignment(int64_t pid);
  TrafficTotals traffic(int64_t pid) const;
  ConnectionState connectionState(int64_t pid) const;
  bool driverReady() const { return driver_->Ready(); }
  bool started() const { return started_.load(); }

  // ---- driver callbacks (their own threads; never wait) ----
  AssignmentPtr assignmentFor(int64_t pid) const;
  bool shouldBlockUnassigned() const;
  // Destinations that are never proxied: DNS, local, private, link-local, multicast,
  // unspecified and carrier-grade NAT addresses. `ip` has 4 or 16 bytes, or none.
  static bool shouldBypassTarget(std::span<const uint8_t> ip, int port);
  BoundedQueue<ClosedEvent>& closedEvents() { return closedEvents_; }
  BoundedQueue<UdpPacket>& udpQueue() { return udpQueue_; }

  // ---- TCP relay (tcp_relay.cpp) ----
  // For a new IPv4 connection of a target process to a destination that is not bypassed:
  // records where it meant to go, keyed by its local port, and answers the listener's port.
  TcpVerdict prepareTCP(uint64_t endpoint, int64_t pid, int ipVersion, uint16_t localPort, std::span<const uint8_t> ip,
                        uint16_t port);
  // The driver reported the endpoint closed: its record, if still unclaimed, goes.
  void tcpClosed(uint64_t endpoint);
  // Before start; the defaults are the product's.
  void setRelayTimings(const RelayTimings& timings) { relayTimings_ = timings; }
  const RelayTimings& relayTimings() const { return relayTimings_; }

  // ---- relays ----
  void setConnectionFailure(Assignment& a, const Status& failure);
  void setConnectionEstablished(Assignment& a);
  bool isUDPUnsupported(const ProxyConfig& config) const { return udp_.isUDPUnsupported(config); }
  void setUDPUnsupportedCache(bool unsupported, const ProxyConfig& config) {
    udp_.setUDPUnsupportedCache(unsupported, config);
  }
  // Keep-alive with a 30 s period on a TCP connection; errors are the caller's to ignore.
  static Status enableKeepAlive(asio::ip::tcp::socket& socket);

  int64_t now() const { return clock_(); }
  RedirectTable& redirects() { return redirects_; }
  RelayRegistry& relays() { return relays_; }
  UdpAssociationTable& udpAssociations() { return udp_; }
  // Counts the engine's running tasks and relays; close waits for it.
  WaitGroup& workers() { return workers_; }

  // ---- while started ----
  // The engine's first event loop (one loop per pool thread), for its own background tasks.
  asio::any_io_executor executor();
  // The loops in turn, to spread connections over the threads.
  asio::any_io_executor nextExecutor();
  // The listener on 127.0.0.1, on the first loop; close() closes it there.
  asio::ip::tcp::acceptor& listener4();
  uint16_t listenerPort() const { return listenerPort_.load(); }
  std::stop_token stopToken() const { return stop_.get_token(); }

 private:
  struct Runtime;

  Status openRuntime();
  void startBackgroundTasks();
  // Fires the stop token and closes the listener.
  void stopTasks();
  // Waits for `workers` (about a second at most when bounded), then stops the thread pool.
  void finishRuntime(bool boundedWait);
  static void closeTaken(const std::vector<UdpAssociationPtr>& associations, const std::vector<RelayPairPtr>& pairs);

  Clock clock_;
  RelayTimings relayTimings_;

  mutable std::shared_mutex mu_;  // guards assignments_ and blockLocal_
  std::unordered_map<int64_t, AssignmentPtr> assignments_;
  bool blockLocal_ = true;

  RedirectTable redirects_;
  RelayRegistry relays_;
  UdpAssociationTable udp_;
  BoundedQueue<ClosedEvent> closedEvents_{kClosedEventCapacity};
  BoundedQueue<UdpPacket> udpQueue_{kUdpQueueCapacity};
  WaitGroup workers_;

  std::stop_source stop_;
  std::unique_ptr<Runtime> runtime_;
  std::atomic<uint16_t> listenerPort_{0};
  std::atomic<bool> started_{false};

  // Last: created after, and destroyed before, everything it may call back into.
  std::unique_ptr<NetFilterDriver> driver_;
};

}  // namespace zundra
