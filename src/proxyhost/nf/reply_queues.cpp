/*
 * Holds relay replies per endpoint until a callback lets them be injected. Replies enter through
 * queue, and drain later copies each one into a pool buffer, injects it and spends credit. One
 * mutex covers both the queues and the credits, while an atomic flag taken before that mutex keeps
 * a second drain out. Losses are counted or logged rather than retried.
 */
#include "proxyhost/nf/reply_queues.h"

#include <cstring>

#include "base/go_format.h"

namespace zundra::nf {

UdpReplyQueues::UdpReplyQueues(Wiring wiring, UdpInjectionPool& pool, DriverEventLog& events)
    : wiring_(std::move(wiring)), pool_(pool), events_(events) {}

bool UdpReplyQueues::queue(uint64_t endpoint, const std::array<uint8_t, kSockaddrSize>& address,
                           std::span<const uint8_t> payload) {
  // The payload is copied before the lock is taken, so the allocation and copy do not hold up a
  // drain.
  UdpReply reply{address, std::vector<uint8_t>(payload.begin(), payload.end())};
  std::lock_guard lock(mu_);
  auto& q = queues_[endpoint];
  if (q.size() >= kQueueLimit) {
    events_.udpCounters().replyQueueFull.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  q.push_back(std::move(reply));
  return true;
}

void UdpReplyQueues::grantCredit(uint64_t endpoint) {
  std::lock_guard lock(mu_);
  // Sets the credit rather than adding to it: an endpoint with 3 left goes to 8, not 11.
  credit_[endpoint] = kCreditGrant;
}

size_t UdpReplyQueues::forget(uint64_t endpoint) {
  std::lock_guard lock(mu_);
  size_t dropped = 0;
  if (auto it = queues_.find(endpoint); it != queues_.end()) {
    dropped = it->second.size();
    queues_.erase(it);
  }
  // With the credit gone too, the same id reads as 0 and, with the gate on, injects nothing until
  // the next grant.
  credit_.erase(endpoint);
  return dropped;
}

void UdpReplyQueues::clear() {
  std::lock_guard lock(mu_);
  queues_.clear();
  credit_.clear();
}

size_t UdpReplyQueues::queued(uint64_t endpoint) const {
  std::lock_guard lock(mu_);
  auto it = queues_.find(endpoint);
  return it == queues_.end() ? 0 : it->second.size();
}

int UdpReplyQueues::credit(uint64_t endpoint) const {
  std::lock_guard lock(mu_);
  auto it = credit_.find(endpoint);
  return it == credit_.end() ? 0 : it->second;
}

void UdpReplyQueues::drain(uint64_t endpoint) {
  if (!wiring_.ready()) return;
  // Tested before mu_ is taken, so a nested or concurrent call returns instead of blocking on the
  // mutex.
  if (draining_.exchange(true)) return;
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clearOnExit{draining_};

  const bool gate = creditEnabled_.load();
  int64_t injected = 0;
  while (true) {
    // Taken anew for each pass, so queue and grantCredit can get in between passes. It is held
    // across inject and endpointKnown, which therefore must not call a method here that locks mu_.
    std::lock_guard lock(mu_);
    auto qi = queues_.find(endpoint);
    const size_t waiting = qi == queues_.end() ? 0 : qi->second.size();
    int* credit = nullptr;
    if (gate) {
      auto ci = credit_.find(endpoint);
      if (ci == credit_.end() || ci->second <= 0) {
        if (waiting > 0) events_.udpCounters().creditStalls.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      credit = &ci->second;
    }
    if (waiting == 0) break;
    std::deque<UdpReply>& q = qi->second;
    size_t batch = std::min(kBatchLimit, waiting);
    // With 40 waiting and a credit of 8, this pass takes 8 and the next stops at the credit check.
    // With the gate off, the passes take 16, 16 and 8.
    if (credit != nullptr) batch = std::min(batch, static_cast<size_t>(*credit));

    bool failed = false;
    for (size_t i = 0; i < batch; ++i) {
      UdpReply& reply = q.front();
      const size_t need = kSockaddrSize + reply.payload.size();
      auto buffer = pool_.acquire(need);
      if (!buffer) {
        events_.udpCounters().noInjectionBuffer.fetch_add(1, std::memory_order_relaxed);
        // Without a buffer the reply is dropped, and no credit is spent on it.
        q.pop_front();
        continue;
      }
      auto* bytes = static_cast<uint8_t*>(buffer->address);
      std::memcpy(bytes, reply.address.data(), kSockaddrSize);
      if (!reply.payload.empty()) std::memcpy(bytes + kSockaddrSize, reply.payload.data(), reply.payload.size());
      const int64_t usedAt = wiring_.now();
      const InjectResult r = wiring_.inject(endpoint, bytes, bytes + kSockaddrSize, reply.payload.size());
      pool_.release(*buffer, usedAt);
      q.pop_front();
      // The failed reply is already popped, hence the 1 added to the count: if the third of 5
      // fails, 3 are given up. Erasing the queue invalidates q, so the loop must end here.
      if (r.status != 0 || r.win32 != 0) {
        // The failed reply and everything behind it, in this pass and in the queue.
        events_.record(goFormat("endpoint=%d UDP 回注失败：NF_STATUS=%d Win32 错误=%v，放弃剩余 %d 条待回注",
                                endpoint, r.status, wiring_.errorText(r.win32), 1 + q.size()));
        queues_.erase(qi);
        failed = true;
        break;
      }
      ++injected;
      if (credit != nullptr && *credit > 0) --*credit;
    }
    if (failed) break;
    if (!wiring_.endpointKnown(endpoint)) {
      auto left = queues_.find(endpoint);
      if (left != queues_.end()) {
        const size_t n = left->second.size();
        queues_.erase(left);
        if (n > 0) events_.recordShort("endpoint={} closed mid-drain, drop {} pending replies", endpoint, n);
      }
      break;
    }
  }
  if (injected > 0) events_.recordShort("endpoint={} injected={}", endpoint, injected);
}

}  // namespace zundra::nf
