#pragma once
// Replies of the UDP relay on their way back into the process: a queue per endpoint (64 at
// most), injected only from inside a callback for that endpoint, at most 16 per pass and, with
// the credit gate on, no more than the endpoint's credit (a grant sets it to 8). One drain runs
// at a time in the whole process; a callback that finds one running leaves its replies queued.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "proxyhost/driver_event_log.h"
#include "proxyhost/nf/injection_pool.h"
#include "proxyhost/nf/records.h"

namespace zundra::nf {

struct UdpReply {
  std::array<uint8_t, kSockaddrSize> address{};
  std::vector<uint8_t> payload;
};

class UdpReplyQueues {
 public:
  static constexpr size_t kQueueLimit = 64;
  static constexpr int kCreditGrant = 8;
  static constexpr size_t kBatchLimit = 16;

  // Status and Win32 error of one injection.
  struct InjectResult {
    int32_t status = 0;
    uint32_t win32 = 0;
  };
  struct Wiring {
    std::function<bool()> ready;
    std::function<bool(uint64_t)> endpointKnown;
    // nf_udpPostReceive(endpoint, address, data, length) with the options block.
    std::function<InjectResult(uint64_t, const uint8_t*, const uint8_t*, size_t)> inject;
    std::function<std::string(uint32_t)> errorText;
    std::function<int64_t()> now;
  };

  UdpReplyQueues(Wiring wiring, UdpInjectionPool& pool, DriverEventLog& events);

  // Queues a copy; false (refused) when the endpoint's queue is full.
  bool queue(uint64_t endpoint, const std::array<uint8_t, kSockaddrSize>& address, std::span<const uint8_t> payload);
  void grantCredit(uint64_t endpoint);
  // Injects what the endpoint's credit allows; the callers are the endpoint's callbacks.
  void drain(uint64_t endpoint);
  // The endpoint closed: its queue and credit go; answers how many replies were dropped.
  size_t forget(uint64_t endpoint);
  void clear();
  bool draining() const { return draining_.load(); }
  void setCreditEnabled(bool on) { creditEnabled_.store(on); }
  bool creditEnabled() const { return creditEnabled_.load(); }
  // For tests.
  size_t queued(uint64_t endpoint) const;
  int credit(uint64_t endpoint) const;

 private:
  Wiring wiring_;
  UdpInjectionPool& pool_;
  DriverEventLog& events_;
  std::atomic<bool> draining_{false};
  std::atomic<bool> creditEnabled_{true};
  mutable std::mutex mu_;  // before the pool's lock
  std::unordered_map<uint64_t, std::deque<UdpReply>> queues_;
  std::unordered_map<uint64_t, int> credit_;
};

}  // namespace zundra::nf
