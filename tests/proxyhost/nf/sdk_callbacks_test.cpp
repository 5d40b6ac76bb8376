// The callbacks as the simulated library calls them, with records laid out as the driver lays
// them out, over a real engine: TCP connects redirected, passed or refused; datagrams passed,
// relayed or dropped; replies injected; failures inside a callback caught.

#include <gtest/gtest.h>

#include <thread>

#include "proxyhost/nf/callback_slot.h"
#include "proxyhost/nfsim/sim_machine.h"
#include "support/eventually.h"

namespace zundra {
namespace {

using testing::eventually;
using testing::nfsim::Posted;
using testing::nfsim::SimEngine;
using testing::nfsim::SimMachine;
using testing::nfsim::sockaddr4;
using testing::nfsim::sockaddr6;
using Bytes = std::vector<uint8_t>;

// Gets a node in SetUp, so its public IPv4 traffic is redirected or relayed.
constexpr uint32_t kAssigned = 4242;
constexpr uint32_t kAddedNoNode = 4343;  // filtered by id, without a node
constexpr uint32_t kStranger = 9999;     // no policy reaches it

ProxyConfig unusedNode() {
  ProxyConfig c;
  c.host = "127.0.0.1";
  c.port = 9;  // discard: nothing in these tests dials it
  return c;
}

// Gives every test a started engine with one process of each kind. The engine is started first,
// then given its policy and the assignment. kAddedNoNode is added at the driver directly, so the
// driver filters it while the engine holds no node for it.
class SdkCallbacks : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<SimEngine>(machine_);
    ASSERT_TRUE(sim_->engine.start().ok());
    ASSERT_TRUE(sim_->engine.setPolicy({"game.exe"}, blockUnassigned_).ok());
    ASSERT_TRUE(sim_->engine.addAssignment(kAssigned, 0, unusedNode()).ok());
    ASSERT_TRUE(sim_->driver->AddProcess(kAddedNoNode).ok());
  }
  uint16_t listenerPort() const { return sim_->driver->source().listenerPort(); }
  nf::SdkDriver& driver() { return *sim_->driver; }

  SimMachine machine_;
  // Passed to setPolicy in SetUp. While it is true, a filtered process without a node has its
  // public traffic refused or dropped instead of passed.
  bool blockUnassigned_ = true;
  // Declared after machine_, which it is built on, so that it is destroyed first.
  std::unique_ptr<SimEngine> sim_;
};

// The outcome is read from the record after the callback: flag 0 lets the connection through, 1
// refuses it, and a redirect leaves the flag at the 0x5A5A it came with and rewrites the remote
// address instead.
TEST_F(SdkCallbacks, TcpConnectRequests) {
  struct Case {
    const char* what;
    uint32_t pid;
    // The connection's family is separate from the one inside the remote address. The values are 2
    // for IPv4 and 23 for IPv6; the refused case says 2 here but carries 17 in its address.
    uint16_t connectionFamily;
    std::array<uint8_t, 28> remote;
    enum { Redirect, Pass, Refuse } outcome;
  };
  const Case cases[] = {
      {"public IPv4 of an assigned process", kAssigned, 2, sockaddr4({93, 184, 216, 34}, 443), Case::Redirect},
      {"IPv6 connection of a target process", kAssigned, 23, sockaddr6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443), Case::Pass},
      {"remote family neither IPv4 nor IPv6", kAssigned, 2, sockaddr4({93, 184, 216, 34}, 443, 17), Case::Refuse},
      {"DNS port", kAssigned, 2, sockaddr4({8, 8, 8, 8}, 53), Case::Pass},
      {"private address", kAssigned, 2, sockaddr4({192, 168, 1, 5}, 443), Case::Pass},
      {"loopback", kAssigned, 2, sockaddr4({127, 0, 0, 1}, 8080), Case::Pass},
      {"target without a node while blocking", kAddedNoNode, 2, sockaddr4({93, 184, 216, 34}, 443), Case::Refuse},
      {"process outside the policy", kStranger, 2, sockaddr4({93, 184, 216, 34}, 443), Case::Pass},
  };
  uint64_t endpoint = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own endpoint and local port, 101 with 40101 first, so that no case meets
    // what another left behind.
    ++endpoint;
    auto r = machine_.library.tcpConnect(endpoint, c.pid, c.connectionFamily, static_cast<uint16_t>(40000 + endpoint),
                                         c.remote);
    switch (c.outcome) {
      case Case::Redirect:
        EXPECT_EQ(r.flag(), 0x5A5Au) << "a redirected connection keeps its flag";
        EXPECT_EQ(r.remoteFamily(), 2);
        EXPECT_EQ(r.remotePort(), listenerPort());
        EXPECT_EQ(r.remoteIPv4(), (std::array<uint8_t, 4>{127, 0, 0, 1}));
        // Family, port and IPv4 address fill the first 8 of the 28 bytes. The rest must be zero,
        // with nothing of the old address left in it.
        for (size_t i = 8; i < 28; ++i) EXPECT_EQ(r.bytes[nf::kTcpRemoteAt + i], 0) << i;
        break;
      case Case::Pass:
        EXPECT_EQ(r.flag(), 0u);
        // A passed connection must keep all 28 address bytes, not just its flag.
        EXPECT_TRUE(std::equal(c.remote.begin(), c.remote.end(), r.bytes.begin() + nf::kTcpRemoteAt));
        break;
      case Case::Refuse:
        EXPECT_EQ(r.flag(), 1u);
        break;
    }
  }
  // Only the one redirected connection leaves a pending record; passing or refusing must not store
  // any.
  EXPECT_EQ(driver().source().pendingRecords(), 1u);
}

// The process id given with the request decides, not the endpoint's owner: endpoint 1 belongs to
// kAssigned, yet a request from kStranger passes. Again 0 passes and 1 refuses, while 0x5A5A means
// the callback left the flag alone.
TEST_F(SdkCallbacks, UdpConnectRequests) {
  machine_.library.udpCreated(1, kAssigned);
  EXPECT_EQ(machine_.library.udpConnect(1, kStranger, sockaddr4({93, 184, 216, 34}, 3478)), 0u);
  EXPECT_EQ(machine_.library.udpConnect(1, kAddedNoNode, sockaddr4({8, 8, 8, 8}, 53)), 0u);
  EXPECT_EQ(machine_.library.udpConnect(1, kAddedNoNode, sockaddr4({93, 184, 216, 34}, 3478)), 1u);
  // The connect of an assigned process is left as it is; its datagrams are taken over later, when
  // they are sent.
  EXPECT_EQ(machine_.library.udpConnect(1, kAssigned, sockaddr4({93, 184, 216, 34}, 3478)), 0x5A5Au);
  EXPECT_EQ(machine_.library.udpConnect(1, kAddedNoNode, sockaddr4({93, 184, 216, 34}, 3478, 99)), 1u);
}

// A passed datagram shows up in the library's list of sent ones. Relayed and dropped datagrams
// both leave that list empty, so the table only tells passed from not passed.
TEST_F(SdkCallbacks, OutgoingDatagrams) {
  machine_.library.udpCreated(7, kAssigned);
  machine_.library.udpCreated(8, kAddedNoNode);
  machine_.library.udpCreated(9, kStranger);
  const auto pub = sockaddr4({93, 184, 216, 34}, 3478);
  const auto dns = sockaddr4({8, 8, 8, 8}, 53);
  const auto v6 = sockaddr6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3478);
  const Bytes data{'p', 'i', 'n', 'g'};
  struct Case {
    const char* what;
    uint64_t endpoint;
    const std::array<uint8_t, 28>* remote;
    // Lets a case claim a length other than the real one. With 65536 claimed over 4 bytes of data,
    // the callback has to reject the length before it reads the payload.
    uintptr_t length;  // 0: the data's own
    bool passed;
  };
  const Bytes empty;
  const Case cases[] = {
      {"endpoint of a process outside the policy", 9, &pub, 0, true},
      {"unknown endpoint", 77, &pub, 0, true},
      {"assigned to a public address: relayed", 7, &pub, 0, false},
      {"assigned to IPv6 that is not IPv4-mapped", 7, &v6, 0, true},
      {"assigned to DNS", 7, &dns, 0, true},
      {"missing address", 7, nullptr, 0, false},
      {"length 65536", 7, &pub, 65536, false},
      {"target without a node while blocking", 8, &pub, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case so that the count below belongs to this datagram alone.
    machine_.library.clearPosted();
    machine_.library.udpSend(c.endpoint, c.remote, data, c.length);
    auto sent = machine_.library.sent();
    ASSERT_EQ(sent.size(), c.passed ? 1u : 0u);
    if (c.passed) {
      EXPECT_EQ(sent[0].endpoint, c.endpoint);
      EXPECT_EQ(sent[0].data, data);
      // The very pointer the library handed in goes back to it, so the address is not copied on
      // the way.
      EXPECT_EQ(sent[0].addressPointer, reinterpret_cast<uintptr_t>(c.remote->data()));
      EXPECT_NE(sent[0].options, 0u) << "a missing options argument becomes the zeroed block";
    }
  }
  // Length 0 and a missing data pointer: neither passed nor relayed.
  machine_.library.clearPosted();
  machine_.library.udpSend(7, &pub, empty);
  EXPECT_TRUE(machine_.library.sent().empty());
  // The caller's options argument is passed on as it came.
  uint64_t options = 0;
  machine_.library.udpSend(9, &pub, data, 0, reinterpret_cast<uintptr_t>(&options));
  ASSERT_EQ(machine_.library.sent().size(), 1u);
  EXPECT_EQ(machine_.library.sent()[0].options, reinterpret_cast<uintptr_t>(&options));
}

// Replies wait in a queue per endpoint until the library calls back for that endpoint. An incoming
// datagram is such a call: its callback injects what is queued and, for an assigned process,
// withholds the datagram itself.
TEST_F(SdkCallbacks, IncomingDatagramOfAnAssignedProcessIsSuppressedAndRepliesInjected) {
  machine_.library.udpCreated(7, kAssigned);
  const std::array<uint8_t, 4> peer{93, 184, 216, 34};
  ASSERT_TRUE(driver().QueueUDPReply(7, peer, 3478, Bytes{'r', '1'}));
  ASSERT_TRUE(driver().QueueUDPReply(7, peer, 3478, Bytes{'r', '2'}));
  EXPECT_TRUE(machine_.library.received().empty()) << "queuing does not inject";

  const auto from = sockaddr4(peer, 3478);
  machine_.library.udpReceive(7, &from, Bytes{'x'});
  auto got = machine_.library.received();
  // Had the original been passed on too, there would be three entries. The replies must also come
  // out in the order they were queued.
  ASSERT_EQ(got.size(), 2u) << "the original datagram is suppressed, the two replies injected";
  EXPECT_EQ(got[0].data, (Bytes{'r', '1'}));
  EXPECT_EQ(got[1].data, (Bytes{'r', '2'}));
  // The address is built anew from the four bytes and the port given to QueueUDPReply, and must
  // equal a full 28-byte IPv4 address, padding included.
  EXPECT_EQ(got[0].address, Bytes(from.begin(), from.end()));
  EXPECT_NE(got[0].options, 0u);
  EXPECT_TRUE(machine_.hasEvent("endpoint=7 injected=2"));

  // Datagrams that pass: an IPv6 source, an unknown endpoint, a process outside the policy.
  machine_.library.clearPosted();
  const auto v6 = sockaddr6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3478);
  machine_.library.udpReceive(7, &v6, Bytes{'a'});
  machine_.library.udpReceive(77, &from, Bytes{'b'});
  machine_.library.udpCreated(9, kStranger);
  machine_.library.udpReceive(9, &from, Bytes{'c'});
  // The queue of endpoint 7 was emptied above, so these three are the datagrams themselves and not
  // replies.
  ASSERT_EQ(machine_.library.received().size(), 3u);
  // A missing address is dropped.
  machine_.library.clearPosted();
  machine_.library.udpReceive(7, nullptr, Bytes{'d'});
  EXPECT_TRUE(machine_.library.received().empty());
}

TEST_F(SdkCallbacks, ClosesReachTheEngineAndDropQueuedReplies) {
  machine_.library.udpCreated(7, kAssigned);
  ASSERT_TRUE(driver().QueueUDPReply(7, std::array<uint8_t, 4>{1, 2, 3, 4}, 53, Bytes{'z'}));
  machine_.library.udpClosed(7);
  EXPECT_FALSE(driver().knowsEndpoint(7));
  // Once closed, the endpoint is unknown and the driver refuses new replies for it. That is why
  // the drop line below counts one reply and not two.
  EXPECT_FALSE(driver().QueueUDPReply(7, std::array<uint8_t, 4>{1, 2, 3, 4}, 53, Bytes{'z'}));
  EXPECT_TRUE(machine_.hasEvent("endpoint=7 drop 1 pending replies"));

  // After Close the callbacks act on nothing but udpClosed, which still forgets the endpoint.
  machine_.library.udpCreated(8, kAssigned);
  // The table is fetched so that udpClosed can be called directly, after close has returned,
  // instead of through the simulated library.
  auto table = nf::callbackTable();
  sim_->engine.close();
  reinterpret_cast<nf::Callback2>(table[nf::kUdpClosed])(8, 0);
  EXPECT_FALSE(driver().knowsEndpoint(8));
  auto r = machine_.library.tcpConnect(1, kAssigned, 2, 40000, sockaddr4({93, 184, 216, 34}, 443));
  EXPECT_EQ(r.flag(), 0x5A5Au);
}

TEST_F(SdkCallbacks, CallbacksFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 500; ++i) {
        // Each thread has its own range of ids, 1000 to 1499 for the first and 4000 to 4499 for
        // the last, so threads share the driver but no endpoint.
        const uint64_t endpoint = static_cast<uint64_t>(1000 * (t + 1) + i);
        machine_.library.udpCreated(endpoint, kAssigned);
        (void)driver().QueueUDPReply(endpoint, std::array<uint8_t, 4>{93, 184, 216, 34}, 3478, Bytes{'r'});
        const auto from = sockaddr4({93, 184, 216, 34}, 3478);
        machine_.library.udpReceive(endpoint, &from, Bytes{'x'});
        machine_.library.udpCanReceive(endpoint);
        // The local ports are disjoint as well, running from 20000 to 23499, which fits 16 bits.
        machine_.library.tcpConnect(endpoint, kAssigned, 2, static_cast<uint16_t>(20000 + t * 1000 + i),
                                    sockaddr4({93, 184, 216, 34}, 443));
        machine_.library.udpClosed(endpoint);
        machine_.library.tcpClosed(endpoint);
      }
    });
  }
  for (auto& t : threads) t.join();
  // One drain runs at a time: a reply whose callbacks all met another drain is dropped at close.
  EXPECT_GT(machine_.library.received().size(), 0u);
  // Four threads queue 500 replies each, so 2000 is the ceiling. More would mean a reply injected
  // twice or an incoming datagram let through.
  EXPECT_LE(machine_.library.received().size(), 2000u);
}

// An engine that lets everything through to the relay and counts the closes it is told of.
class ClosesCounted final : public InterceptionEvents {
 public:
  bool isAssigned(int64_t) const override { return true; }
  bool shouldBlockUnassigned() const override { return false; }
  bool shouldBypassTarget(std::span<const uint8_t>, int) const override { return false; }
  // TCP closes are accepted but not counted, so the total reflects udpClosed alone.
  bool endpointClosed(const ClosedEvent& e) override {
    if (e.udp) udpCloses.fetch_add(1);
    return true;
  }
  int64_t now() const override { return 0; }
  std::atomic<int> udpCloses{0};
};

// udpClosed drops what is queued for the endpoint and says how much, whether the process
// closed its socket or the library closes every endpoint while Close ends the interception
// (the callbacks are inactive then, so the engine hears nothing).
TEST(SdkUdpClosed, ReportsDroppedRepliesAlsoWhileCloseRuns) {
  struct Case {
    const char* what;
    bool byClose;
    int queued;
  };
  const Case cases[] = {
      {"closed by the process with two replies queued", false, 2},
      {"closed by the process with nothing queued", false, 0},
      {"closed by the library inside Close with three replies queued", true, 3},
      {"closed by the library inside Close with nothing queued", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimMachine machine;
    // The driver keeps using these events until it is closed, so they are declared before it and
    // outlive it.
    ClosesCounted events;
    nf::SdkDriver driver(events, machine.options());
    ASSERT_TRUE(driver.Start().ok());
    ASSERT_TRUE(driver.AddProcess(kAssigned).ok());
    machine.library.udpCreated(7, kAssigned);
    for (int i = 0; i < c.queued; ++i)
      ASSERT_TRUE(driver.QueueUDPReply(7, std::array<uint8_t, 4>{93, 184, 216, 34}, 3478, Bytes{'r'}));
    if (c.byClose)
      driver.Close();
    else
      machine.library.udpClosed(7);

    EXPECT_FALSE(driver.knowsEndpoint(7));
    EXPECT_EQ(driver.replies().queued(7), 0u);
    // The lines are counted rather than just looked for, so a drop reported twice fails, and so
    // does a line written when nothing was queued.
    int dropLines = 0;
    for (const std::string& line : machine.eventLines()) dropLines += line.starts_with("endpoint=7 drop") ? 1 : 0;
    EXPECT_EQ(dropLines, c.queued > 0 ? 1 : 0);
    if (c.queued > 0) {
      EXPECT_TRUE(machine.hasEvent("endpoint=7 drop " + std::to_string(c.queued) + " pending replies"));
    }
    EXPECT_EQ(events.udpCloses.load(), c.byClose ? 0 : 1);
    EXPECT_TRUE(machine.library.received().empty()) << "nothing was injected on the way";
    // In the byClose cases this is the second Close, so the call has to bear being repeated.
    driver.Close();
  }
}

// An engine whose bypass test fails: the failure stays inside the callback.
class ExplodingEvents final : public InterceptionEvents {
 public:
  // Assigned and not blocking, so that a connect or a datagram gets as far as the bypass test,
  // which throws.
  bool isAssigned(int64_t) const override { return true; }
  bool shouldBlockUnassigned() const override { return false; }
  bool shouldBypassTarget(std::span<const uint8_t>, int) const override { throw std::runtime_error("bypass exploded"); }
  bool endpointClosed(const ClosedEvent&) override { throw std::runtime_error("queue exploded"); }
  int64_t now() const override { return 0; }
};

// The callbacks are called from the library's code, which cannot handle a C++ exception. Each one
// must therefore catch it, write an event with the handler's name and the exception's text, and
// return 0.
TEST(SdkCallbackFailures, AreRecordedWithTheHandlersNameAndAnswerZero) {
  SimMachine machine;
  ExplodingEvents events;
  nf::SdkDriver driver(events, machine.options());
  ASSERT_TRUE(driver.Start().ok());
  ASSERT_TRUE(driver.AddProcess(kAssigned).ok());
  const nf::Word* table = nf::callbackTable();
  auto r = machine.library.tcpConnect(1, kAssigned, 2, 40000, sockaddr4({93, 184, 216, 34}, 443));
  EXPECT_EQ(r.flag(), 0x5A5Au) << "the record stays as far as it had been changed";
  // Called through the table so that the return value can be checked.
  EXPECT_EQ(reinterpret_cast<nf::Callback2>(table[nf::kTcpClosed])(1, 0), 0u);
  // The endpoint has to be known first: udpSend passes datagrams of an unknown endpoint on without
  // relaying them, and the failing bypass test would not be reached.
  machine.library.udpCreated(5, kAssigned);
  const auto to = sockaddr4({93, 184, 216, 34}, 3478);
  Bytes data{'q'};
  EXPECT_EQ(reinterpret_cast<nf::Callback5>(table[nf::kUdpSend])(5, reinterpret_cast<nf::Word>(to.data()),
                                                                  reinterpret_cast<nf::Word>(data.data()), 1, 0),
            0u);
  EXPECT_TRUE(machine.hasEvent("tcpConnectRequest callback panic recovered: bypass exploded"));
  EXPECT_TRUE(machine.hasEvent("tcpClosed callback panic recovered: queue exploded"));
  EXPECT_TRUE(machine.hasEvent("udpSend callback panic recovered: bypass exploded"));
  driver.Close();
}

}  // namespace
}  // namespace zundra
