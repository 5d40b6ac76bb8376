// What the packet-filter binding's callbacks cost on the library's threads, with the simulated
// library: a TCP connect redirected to the listener, an outgoing datagram handed to the UDP
// relay, and an incoming datagram whose callback injects one queued reply. A counting
// allocator shows the heap allocations each callback makes on its thread.
//
//   bench_sdk_callbacks [iterations]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "proxyhost/nf/callback_slot.h"
#include "proxyhost/nfsim/sim_machine.h"
#include "support/counting_allocator.h"

namespace zundra {
namespace {

using Clock = std::chrono::steady_clock;
using testing::nfsim::SimEngine;
using testing::nfsim::SimMachine;
using testing::nfsim::sockaddr4;

constexpr uint32_t kPid = 4242;

struct Figure {
  double nanosPerCall = 0;
  double allocationsPerCall = 0;
};

void print(const char* what, const Figure& f, const char* note = "") {
  std::printf("%-44s %8.1f ns/call  %5.2f allocations/call %s\n", what, f.nanosPerCall, f.allocationsPerCall, note);
}

int run(int iterations) {
  SimMachine machine;
  machine.setEnv("ZUNDRA_UDP_CREDIT", "off");
  machine.runPoolMaintenance = true;
  machine.library.keepPosted(false);
  SimEngine sim(machine);
  if (Status s = sim.startAssigning(kPid); !s) {
    std::fprintf(stderr, "start: %s\n", s.text().c_str());
    return 1;
  }
  const nf::Word* table = nf::callbackTable();
  auto tcp = reinterpret_cast<nf::Callback2>(table[nf::kTcpConnectRequest]);
  auto send = reinterpret_cast<nf::Callback5>(table[nf::kUdpSend]);
  auto receive = reinterpret_cast<nf::Callback5>(table[nf::kUdpReceive]);

  // TCP: one record, its remote address restored before each call.
  {
    std::array<uint8_t, 96> record{};
    nf::storeAt<uint32_t>(record.data(), nf::kTcpPidAt, kPid);
    nf::storeAt<uint16_t>(record.data(), nf::kTcpFamilyAt, nf::kFamilyIPv4);
    const auto remote = sockaddr4({93, 184, 216, 34}, 443);
    const int64_t a0 = testing::allocationsOnThisThread();
    const auto t0 = Clock::now();
    for (int i = 0; i < iterations; ++i) {
      const auto local = sockaddr4({10, 0, 0, 2}, static_cast<uint16_t>(1024 + i % 4096));
      std::memcpy(record.data() + nf::kTcpLocalAt, local.data(), local.size());
      std::memcpy(record.data() + nf::kTcpRemoteAt, remote.data(), remote.size());
      tcp(static_cast<nf::Word>(i), reinterpret_cast<nf::Word>(record.data()));
    }
    const auto t1 = Clock::now();
    const int64_t a1 = testing::allocationsOnThisThread();
    const bool redirected =
        nf::portFromNetwork(record.data() + nf::kTcpRemoteAt + 2) == sim.driver->source().listenerPort();
    print("tcpConnectRequest, redirected",
          {std::chrono::duration<double, std::nano>(t1 - t0).count() / iterations,
           static_cast<double>(a1 - a0) / iterations},
          redirected ? "(4096 local ports reused by new endpoints)" : "(THE LAST CONNECT WAS NOT REDIRECTED)");
  }

  // UDP out: an assigned process's 64-byte datagram to a public address, handed to the relay.
  {
    machine.library.udpCreated(7, kPid);
    const auto to = sockaddr4({93, 184, 216, 34}, 3478);
    std::vector<uint8_t> data(64, 0x42);
    const int64_t droppedBefore = sim.driver->source().droppedDatagrams();
    const int64_t a0 = testing::allocationsOnThisThread();
    const auto t0 = Clock::now();
    for (int i = 0; i < iterations; ++i)
      send(7, reinterpret_cast<nf::Word>(to.data()), reinterpret_cast<nf::Word>(data.data()), data.size(), 0);
    const auto t1 = Clock::now();
    const int64_t a1 = testing::allocationsOnThisThread();
    char note[128];
    std::snprintf(note, sizeof note, "(the relay's copy; %lld of %d found its queue full)",
                  static_cast<long long>(sim.driver->source().droppedDatagrams() - droppedBefore), iterations);
    print("udpSend, handed to the relay",
          {std::chrono::duration<double, std::nano>(t1 - t0).count() / iterations,
           static_cast<double>(a1 - a0) / iterations},
          note);
  }

  // UDP in: one reply queued by the relay, injected by the next incoming datagram's callback.
  // The pool holds a used buffer for 2 s and refills in the background, so replies come in
  // bursts the pool can serve.
  {
    machine.library.udpCreated(8, kPid);
    const auto from = sockaddr4({93, 184, 216, 34}, 3478);
    const std::array<uint8_t, 4> peer{93, 184, 216, 34};
    std::vector<uint8_t> data(64, 0x24);
    const int64_t injectedBefore = machine.library.receivedCount();
    int64_t allocations = 0;
    Clock::duration spent{};
    const int bursts = std::max(1, iterations / 400);
    for (int b = 0; b < bursts; ++b) {
      for (int i = 0; i < 32; ++i) {
        (void)sim.driver->QueueUDPReply(8, peer, 3478, data);
        const int64_t a0 = testing::allocationsOnThisThread();
        const auto t0 = Clock::now();
        receive(8, reinterpret_cast<nf::Word>(from.data()), reinterpret_cast<nf::Word>(data.data()), data.size(), 0);
        spent += Clock::now() - t0;
        allocations += testing::allocationsOnThisThread() - a0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int calls = bursts * 32;
    char note[128];
    std::snprintf(note, sizeof note, "(%lld of %d injected; the rest found the pool empty)",
                  static_cast<long long>(machine.library.receivedCount() - injectedBefore), calls);
    print("udpReceive, one reply injected",
          {std::chrono::duration<double, std::nano>(spent).count() / calls, static_cast<double>(allocations) / calls},
          note);
  }
  // The clock reads around each udpReceive call.
  {
    const auto t0 = Clock::now();
    for (int i = 0; i < iterations; ++i) (void)Clock::now();
    std::printf("%-44s %8.1f ns\n", "(one clock read, included above per call)",
                std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / iterations);
  }
  sim.engine.close();
  return 0;
}

}  // namespace
}  // namespace zundra

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 200000;
  return zundra::run(iterations > 0 ? iterations : 200000);
}
