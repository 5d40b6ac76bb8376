// The callbacks on the library's threads allocate nothing from the heap, counted by an
// allocator that replaces operator new in this program: a TCP connect redirected to the
// listener, an incoming datagram whose callback injects a queued reply, a credit grant that
// injects, and datagrams passed on unchanged. Handing a datagram to the relay costs the
// relay's copy of it.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "proxyhost/nf/callback_slot.h"
#include "proxyhost/nfsim/sim_machine.h"
#include "support/counting_allocator.h"

namespace zundra {
namespace {

using testing::allocationsOnThisThread;
using testing::nfsim::SimEngine;
using testing::nfsim::SimMachine;
using testing::nfsim::sockaddr4;
using testing::nfsim::sockaddr6;

constexpr uint32_t kAssigned = 4242;
constexpr uint32_t kStranger = 9999;
constexpr int kCalls = 200;

TEST(SdkHotPaths, AllocateNothingBeyondTheRelaysCopy) {
  SimMachine machine;
  machine.setEnv("ZUNDRA_UDP_CREDIT", "off");  // every udpReceive may inject
  machine.library.keepPosted(false);
  SimEngine sim(machine);
  ASSERT_TRUE(sim.startAssigning(kAssigned).ok());
  machine.library.udpCreated(7, kAssigned);
  machine.library.udpCreated(8, kAssigned);
  machine.library.udpCreated(9, kStranger);

  const nf::Word* table = nf::callbackTable();
  auto tcp = reinterpret_cast<nf::Callback2>(table[nf::kTcpConnectRequest]);
  auto send = reinterpret_cast<nf::Callback5>(table[nf::kUdpSend]);
  auto receive = reinterpret_cast<nf::Callback5>(table[nf::kUdpReceive]);
  auto canReceive = reinterpret_cast<nf::Callback1>(table[nf::kUdpCanReceive]);
  auto word = [](const void* p) { return reinterpret_cast<nf::Word>(p); };

  std::array<uint8_t, 96> record{};
  const auto publicPeer = sockaddr4({93, 184, 216, 34}, 3478);
  const auto v6Peer = sockaddr6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3478);
  const std::array<uint8_t, 4> peerIp{93, 184, 216, 34};
  const std::vector<uint8_t> data(64, 0x42);
  // A reply waiting, and the pool's used buffers past their 2 s hold.
  auto queueReply = [&](uint64_t endpoint) {
    machine.clockNanos.fetch_add(3'000'000'000);
    ASSERT_TRUE(sim.driver->QueueUDPReply(endpoint, peerIp, 3478, data));
  };

  struct Case {
    const char* what;
    std::function<void(int)> prepare;  // not counted
    std::function<void(int)> call;     // counted
    int64_t allocationsPerCall;  // -1: the relay's copy and its queue's own
  };
  const Case cases[] = {
      {"tcpConnectRequest redirected, ports reused by new endpoints",
       [&](int i) {
         // The call before was redirected.
         if (i > 0) {
           ASSERT_EQ(nf::portFromNetwork(record.data() + nf::kTcpRemoteAt + 2), sim.driver->source().listenerPort());
         }
         nf::storeAt<uint32_t>(record.data(), nf::kTcpPidAt, kAssigned);
         nf::storeAt<uint16_t>(record.data(), nf::kTcpFamilyAt, nf::kFamilyIPv4);
         const auto local = sockaddr4({10, 0, 0, 2}, static_cast<uint16_t>(20000 + i % 50));
         const auto remote = sockaddr4({93, 184, 216, 34}, 443);
         std::memcpy(record.data() + nf::kTcpLocalAt, local.data(), local.size());
         std::memcpy(record.data() + nf::kTcpRemoteAt, remote.data(), remote.size());
       },
       [&](int i) { tcp(static_cast<nf::Word>(100000 + i), word(record.data())); },
       0},
      {"udpReceive suppressed, one queued reply injected", [&](int) { queueReply(8); },
       [&](int) { receive(8, word(publicPeer.data()), word(data.data()), data.size(), 0); }, 0},
      {"udpCanReceive granting credit and injecting", [&](int) { queueReply(8); }, [&](int) { canReceive(8); }, 0},
      {"udpSend of a process outside the policy passed on", [](int) {},
       [&](int) { send(9, word(publicPeer.data()), word(data.data()), data.size(), 0); }, 0},
      {"udpSend to IPv6 passed on", [](int) {},
       [&](int) { send(7, word(v6Peer.data()), word(data.data()), data.size(), 0); }, 0},
      {"udpSend handed to the relay", [](int) {},
       [&](int) { send(7, word(publicPeer.data()), word(data.data()), data.size(), 0); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first call of a path may set up what lives on (a clock's zone, a lock's state).
    c.prepare(0);
    c.call(0);
    int64_t counted = 0;
    for (int i = 1; i <= kCalls; ++i) {
      c.prepare(i);
      const int64_t before = allocationsOnThisThread();
      c.call(i);
      counted += allocationsOnThisThread() - before;
    }
    if (c.allocationsPerCall >= 0) {
      EXPECT_EQ(counted, c.allocationsPerCall * kCalls);
    } else {
      // One copy of the payload per datagram; when the relay's task waits for it, the queue
      // posts that task's wake-up too, and it adds a block of storage now and then.
      EXPECT_GE(counted, kCalls);
      EXPECT_LE(counted, kCalls * 5 / 2);
    }
  }
  EXPECT_EQ(machine.library.receivedCount(), 2 * (kCalls + 1)) << "every queued reply was injected";
  sim.engine.close();
}

}  // namespace
}  // namespace zundra
