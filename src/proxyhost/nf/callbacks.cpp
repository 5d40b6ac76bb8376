// The driver's callbacks: which traffic of a target process goes through the engine. Each runs
// on the library's threads, never waits on a queue or a disk, and catches every failure inside
// it: a callback that fails still answers 0 and leaves the record as far as it got.

#include <atomic>
#include <cstring>
#include <thread>

#include "base/failure.h"
#include "base/go_format.h"
#include "proxyhost/nf/callback_slot.h"
#include "proxyhost/nf/records.h"
#include "proxyhost/nf/sdk_driver.h"

namespace zundra::nf {
namespace {

std::atomic<SdkDriver*> gDriver{nullptr};
// A callback raises this count before it reads gDriver, and leaveCallbackSlot empties gDriver
// before it reads the count. With the default sequentially consistent order one side must see the
// other: either the callback finds null or the leaver waits for it. Swapping either pair, or
// weakening the order, would let a callback use a destroyed driver.
std::atomic<int64_t> gInside{0};

// Counts the callback in, for as long as it uses the driver.
class Inside {
 public:
  Inside() { gInside.fetch_add(1); }
  ~Inside() { gInside.fetch_sub(1); }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
  SdkDriver* driver() const { return gDriver.load(); }
};

uint8_t* bytesAt(Word w) { return reinterpret_cast<uint8_t*>(w); }

Word nothing0() { return 0; }
Word nothing1(Word) { return 0; }
Word nothing2(Word, Word) { return 0; }
Word nothing3(Word, Word, Word) { return 0; }

// One table entry: the handler of the binding in the slot, with the library's arguments.
template <auto Handler, typename... Rest>
Word entry(Word endpoint, Rest... rest) {
  // Lives until the handler has returned, so the driver stays counted as in use for the whole
  // call.
  Inside in;
  if (SdkDriver* d = in.driver()) (d->*Handler)(static_cast<uint64_t>(endpoint), rest...);
  return 0;
}

// The library knows each callback only by its position and passes a fixed number of arguments, so
// neither the order nor the parameter counts may change. For example, entry 13 takes five words:
// the endpoint and the four that udpSend names.
const Word kTable[kCallbackCount] = {
    reinterpret_cast<Word>(&nothing0),             // 0
    reinterpret_cast<Word>(&nothing0),             // 1
    reinterpret_cast<Word>(&entry<&SdkDriver::tcpConnectRequest, Word>),  // 2
    reinterpret_cast<Word>(&nothing2),             // 3
    reinterpret_cast<Word>(&entry<&SdkDriver::tcpClosed, Word>),          // 4
    reinterpret_cast<Word>(&nothing3),             // 5
    reinterpret_cast<Word>(&nothing3),             // 6
    reinterpret_cast<Word>(&nothing1),             // 7
    reinterpret_cast<Word>(&nothing1),             // 8
    reinterpret_cast<Word>(&entry<&SdkDriver::udpCreated, Word>),         // 9
    reinterpret_cast<Word>(&entry<&SdkDriver::udpConnectRequest, Word>),  // 10
    reinterpret_cast<Word>(&entry<&SdkDriver::udpClosed, Word>),          // 11
    reinterpret_cast<Word>(&entry<&SdkDriver::udpReceive, Word, Word, Word, Word>),         // 12
    reinterpret_cast<Word>(&entry<&SdkDriver::udpSend, Word, Word, Word, Word>),            // 13
    reinterpret_cast<Word>(&entry<&SdkDriver::udpCanReceive>),      // 14
    reinterpret_cast<Word>(&nothing1),             // 15 udpCanSend
};

// Runs `body`; a failure is recorded under the handler's name.
template <typename F>
void guarded(DriverEventLog& log, const char* name, F&& body) {
  try {
    body();
  } catch (...) {
    log.record(goFormat("%s callback panic recovered: %v", name, currentFailureText()));
  }
}

}  // namespace

const Word* callbackTable() { return kTable; }

// Replaces whatever is in the slot and does not wait for callbacks that still use the previous
// driver; leaveCallbackSlot does that.
void enterCallbackSlot(SdkDriver* driver) { gDriver.store(driver); }

// The exchange fails when the slot is empty or holds another driver, so a late leave cannot evict
// a successor, and it then returns without waiting. Must not be called from inside a callback:
// that callback is itself counted, so the wait would never end.
void leaveCallbackSlot(SdkDriver* driver) {
  SdkDriver* expected = driver;
  if (!gDriver.compare_exchange_strong(expected, nullptr)) return;
  while (gInside.load() != 0) std::this_thread::yield();
}

// Gives its answer by changing the library's record: a flag to pass or refuse, or a new remote
// address to redirect. When interception is inactive the record stays as it came. The tests run
// from cheapest to most specific, and the first that applies decides.
void SdkDriver::tcpConnectRequest(uint64_t endpoint, Word recordWord) {
  uint8_t* record = bytesAt(recordWord);
  if (!active_.load(std::memory_order_acquire) || record == nullptr) return;
  guarded(log_, "tcpConnectRequest", [&] {
    const auto pid = static_cast<int64_t>(loadAt<uint32_t>(record, kTcpPidAt));
    const uint16_t family = loadAt<uint16_t>(record, kTcpFamilyAt);
    // IPv6 is let through here, before the address is read, which is why prepareTCP below can be
    // given a fixed 4 as the IP version.
    if (!filters(pid) || family == kFamilyIPv6) {
      storeAt<uint32_t>(record, kTcpFlagAt, kPass);
      return;
    }
    uint8_t* remote = record + kTcpRemoteAt;
    auto target = readSockaddr(remote);
    if (!target) {
      // A target's destination that cannot be read is refused rather than passed, so it does not
      // slip by the relay.
      storeAt<uint32_t>(record, kTcpFlagAt, kRefuse);
      return;
    }
    if (engine_.shouldBypassTarget(target->bytes(), target->port)) {
      storeAt<uint32_t>(record, kTcpFlagAt, kPass);
      return;
    }
    // The port sits two bytes into the socket address, after the family.
    const uint16_t localPort = portFromNetwork(record + kTcpLocalAt + 2);
    const TcpVerdict v = source_.prepareTCP(endpoint, pid, 4, localPort, target->bytes(), target->port);
    if (v.block) {
      storeAt<uint32_t>(record, kTcpFlagAt, kRefuse);
    } else if (v.redirectPort != 0) {
      std::memset(remote, 0, kSockaddrSize);
      storeAt<uint16_t>(remote, 0, family);
      remote[2] = static_cast<uint8_t>(v.redirectPort >> 8);
      remote[3] = static_cast<uint8_t>(v.redirectPort & 0xFF);
      remote[4] = 127;
      remote[7] = 1;
    } else {
      // Neither blocked nor given a port: the connection goes out directly.
      storeAt<uint32_t>(record, kTcpFlagAt, kPass);
    }
  });
}

void SdkDriver::tcpClosed(uint64_t endpoint, Word /*record*/) {
  if (!active_.load(std::memory_order_acquire)) return;
  // The false marks a TCP endpoint; udpClosed passes true.
  guarded(log_, "tcpClosed", [&] { (void)engine_.endpointClosed({endpoint, false}); });
}

void SdkDriver::udpCreated(uint64_t endpoint, Word recordWord) {
  const uint8_t* record = bytesAt(recordWord);
  if (!active_.load(std::memory_order_acquire) || record == nullptr) return;
  guarded(log_, "udpCreated", [&] {
    // The data callbacks receive only the endpoint id, so the owner has to be remembered here.
    // Datagrams of an endpoint with no stored pid are passed on untouched.
    endpoints_.store(endpoint, static_cast<int64_t>(loadAt<uint32_t>(record, kUdpEndpointPidAt)));
    replies_.grantCredit(endpoint);
  });
}

// Settles only passing and refusing. An assigned process's connect to a destination that is not
// bypassed leaves the flag unchanged, because its datagrams are diverted one at a time in udpSend.
void SdkDriver::udpConnectRequest(uint64_t endpoint, Word recordWord) {
  uint8_t* record = bytesAt(recordWord);
  (void)endpoint;
  if (!active_.load(std::memory_order_acquire) || record == nullptr) return;
  guarded(log_, "udpConnectRequest", [&] {
    const auto pid = static_cast<int64_t>(loadAt<uint32_t>(record, kUdpConnPidAt));
    if (!filters(pid)) {
      storeAt<uint32_t>(record, kUdpConnFlagAt, kPass);
      return;
    }
    auto target = readSockaddr(record + kUdpConnRemoteAt);
    if (target && engine_.shouldBypassTarget(target->bytes(), target->port)) {
      storeAt<uint32_t>(record, kUdpConnFlagAt, kPass);
      return;
    }
    if (!engine_.isAssigned(pid) && engine_.shouldBlockUnassigned()) storeAt<uint32_t>(record, kUdpConnFlagAt, kRefuse);
  });
}

// Unlike the other handlers it cleans up even when interception is inactive, so queued replies and
// the stored pid do not outlive the endpoint; only the notice to the engine depends on active_.
void SdkDriver::udpClosed(uint64_t endpoint, Word /*record*/) {
  guarded(log_, "udpClosed", [&] {
    if (size_t dropped = replies_.forget(endpoint); dropped > 0)
      log_.recordShort("endpoint={} drop {} pending replies", endpoint, dropped);
    endpoints_.erase(endpoint);
    if (active_.load(std::memory_order_acquire)) (void)engine_.endpointClosed({endpoint, true});
  });
}

// Posts a datagram onward in its original direction. A handler that returns without calling this
// drops the datagram, which is how blocking works for UDP. Options of 0 are replaced by the
// driver's own buffer.
void SdkDriver::pass(bool send, uint64_t endpoint, Word address, Word data, Word length, Word options) {
  if (options == 0) options = reinterpret_cast<Word>(udpOptionsBuf_);
  UdpPostFn post = send ? entry_.udpPostSend : entry_.udpPostReceive;
  if (post != nullptr) (void)post(static_cast<Word>(endpoint), address, data, length, options);
}

void SdkDriver::udpSend(uint64_t endpoint, Word address, Word data, Word length, Word options) {
  if (!active_.load(std::memory_order_acquire) || address == 0 || data == 0 || length < 1 || length > 65535) return;
  guarded(log_, "udpSend", [&] {
    // Sending is one more occasion to deliver waiting replies, besides udpReceive and
    // udpCanReceive.
    replies_.drain(endpoint);
    auto pid = endpoints_.find(endpoint);
    if (!pid || !filters(*pid)) {
      pass(true, endpoint, address, data, length, options);
      return;
    }
    if (engine_.isAssigned(*pid)) {
      auto target = readSockaddr(bytesAt(address));
      if (!target) return;
      // Plain IPv6 goes out directly, while an IPv4-mapped address counts as IPv4 and is relayed.
      if (engine_.shouldBypassTarget(target->bytes(), target->port) ||
          (target->ipv6() && !isIPv4Mapped(target->bytes()))) {
        pass(true, endpoint, address, data, length, options);
        return;
      }
      (void)source_.queueUDP(endpoint, *pid, target->bytes(), target->port,
                             std::span<const uint8_t>(bytesAt(data), static_cast<size_t>(length)));
      // The original is not posted, or the peer could get the datagram both directly and through
      // the relay.
      return;
    }
    // An unassigned target's datagram is dropped silently here; the refusal it can notice is the
    // one in udpConnectRequest.
    if (engine_.shouldBlockUnassigned()) return;
    pass(true, endpoint, address, data, length, options);
  });
}

// Looks at the sender before the owner, so bypassed peers and plain IPv6 reach any process. A
// sender that cannot be read is not dropped at once, as in udpSend, but left to the checks on the
// owner.
void SdkDriver::udpReceive(uint64_t endpoint, Word address, Word data, Word length, Word options) {
  if (!active_.load(std::memory_order_acquire) || address == 0 || data == 0) return;
  guarded(log_, "udpReceive", [&] {
    if (auto source = readSockaddr(bytesAt(address))) {
      if (engine_.shouldBypassTarget(source->bytes(), source->port) ||
          (source->ipv6() && !isIPv4Mapped(source->bytes()))) {
        pass(false, endpoint, address, data, length, options);
        return;
      }
    }
    auto pid = endpoints_.find(endpoint);
    if (!pid || !filters(*pid)) {
      pass(false, endpoint, address, data, length, options);
      return;
    }
    replies_.drain(endpoint);
    // A relayed process hears only the replies the drain injects.
    if (engine_.isAssigned(*pid) || engine_.shouldBlockUnassigned()) return;
    pass(false, endpoint, address, data, length, options);
  });
}

void SdkDriver::udpCanReceive(uint64_t endpoint) {
  if (!active_.load(std::memory_order_acquire)) return;
  guarded(log_, "udpCanReceive", [&] {
    log_.udpCounters().udpCanReceiveCalls.fetch_add(1, std::memory_order_relaxed);
    // Granted before the drain, so that this call's drain can already use it.
    replies_.grantCredit(endpoint);
    replies_.drain(endpoint);
  });
}

}  // namespace zundra::nf
