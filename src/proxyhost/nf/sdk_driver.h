#pragma once
// The binding to the packet-filter library on Windows: loads the library beside the proxy
// host, deploys and registers the kernel driver, installs the policy's rules, and answers the
// driver's callbacks (TCP connects redirected to the engine's loopback listener, datagrams of
// relayed processes handed to the UDP relay, the relay's replies injected back).
//
// The callbacks are plain functions without a context argument, so they find the binding
// through one process-wide slot; the binding leaves the slot and waits for callbacks still
// inside it before it is destroyed, so a late callback never touches freed memory.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/time.h"
#include "proxyhost/driver_event_log.h"
#include "proxyhost/interception_events.h"
#include "proxyhost/netfilter_driver.h"
#include "proxyhost/nf/endpoint_map.h"
#include "proxyhost/nf/injection_pool.h"
#include "proxyhost/nf/process_policy.h"
#include "proxyhost/nf/reply_queues.h"
#include "proxyhost/nf/rules.h"
#include "proxyhost/nf/sdk_api.h"
#include "proxyhost/nf/sdk_host.h"
#include "proxyhost/nf/udp_safety.h"
#include "proxyhost/redirect_source.h"

namespace zundra::nf {

class SdkDriver final : public NetFilterDriver {
 public:
  struct Options {
    std::unique_ptr<SdkHost> host;                // default: this machine
    DriverEventLog* events = nullptr;             // default: the process-wide log
    ProcessNameCache::Lookup names;               // default: the system's processes
    std::function<int64_t()> nowNanos;            // default: the engine's clock
    std::function<LocalTime()> localNow;          // default: the system's local clock
    std::string dataDirectory;                    // default: the proxy host's data directory
    std::function<std::string(std::string_view)> environment;  // default: the process's variables
    bool runNameRefresher = true;
    bool runPoolMaintenance = true;
  };

  SdkDriver(InterceptionEvents& events, Options options);
  ~SdkDriver() override;
  SdkDriver(const SdkDriver&) = delete;
  SdkDriver& operator=(const SdkDriver&) = delete;

  Status AddProcess(int64_t pid) override;
  void Close() override;
  bool Ready() const override { return ready_.load(); }
  Status RemoveProcess(int64_t pid) override;
  Status SetPolicy(const std::vector<std::string>& names, bool blockLocal) override;
  Status Start() override;
  TrafficSource& traffic() override { return source_; }

  // Queues a relay reply for the endpoint as sent from ip:port; false when refused.
  bool QueueUDPReply(uint64_t endpoint, std::span<const uint8_t> ip, uint16_t port, std::span<const uint8_t> payload);

  // ---- the callbacks, as the table's entries call them ----
  // Records come as addresses; a null one is never read.
  void tcpConnectRequest(uint64_t endpoint, Word record);
  void tcpClosed(uint64_t endpoint, Word record);
  void udpCreated(uint64_t endpoint, Word record);
  void udpConnectRequest(uint64_t endpoint, Word record);
  void udpClosed(uint64_t endpoint, Word record);
  void udpReceive(uint64_t endpoint, Word address, Word data, Word length, Word options);
  void udpSend(uint64_t endpoint, Word address, Word data, Word length, Word options);
  void udpCanReceive(uint64_t endpoint);

  // ---- what tests look at ----
  UdpRuleMode udpRuleMode() const { return udpRuleMode_; }
  const std::string& safetyText() const { return safetyText_; }
  UdpReplyQueues& replies() { return replies_; }
  UdpInjectionPool& pool() { return pool_; }
  ProcessNameCache& names() { return names_; }
  RedirectTrafficSource& source() { return source_; }
  bool knowsEndpoint(uint64_t endpoint) const { return endpoints_.contains(endpoint); }
  bool filters(int64_t pid);

 private:
  Status startLocked();
  Result<std::string> ensureKernelDriver(const std::string& folder);
  Status registerDriver(const std::string& driversFolder, bool hvci, const std::string& win11Text);
  void publishPolicyLocked();
  Status applyPolicyLocked();
  void pass(bool send, uint64_t endpoint, Word address, Word data, Word length, Word options);
  SafetyInputs safetyInputs(const std::string& folder) const;
  std::shared_ptr<const ProcessPolicySnapshot> policy() const { return policy_.load(std::memory_order_acquire); }

  InterceptionEvents& engine_;
  Options options_;
  DriverEventLog& log_;
  std::unique_ptr<SdkLibrary> dll_;
  EntryTable entry_;
  EndpointMap endpoints_;
  std::mutex policyMu_;
  std::vector<std::string> processNames_;
  std::unordered_set<int64_t> processIDs_;
  std::atomic<std::shared_ptr<const ProcessPolicySnapshot>> policy_;
  ProcessNameCache names_;
  std::atomic<uint16_t> ipv4Port_{0};
  std::atomic<bool> ready_{false};
  std::atomic<bool> active_{false};
  void* udpOptionsBuf_ = nullptr;
  UdpInjectionPool pool_;
  UdpReplyQueues replies_;
  UdpRuleMode udpRuleMode_ = UdpRuleMode::Direct;
  std::string safetyText_;
  std::string executableFolder_;
  RedirectTrafficSource source_;  // last: its callbacks use the members above
};

// The binding over this machine's library, for the proxy host.
std::unique_ptr<NetFilterDriver> newSdkNetFilterDriver(InterceptionEvents& events);

}  // namespace zundra::nf
