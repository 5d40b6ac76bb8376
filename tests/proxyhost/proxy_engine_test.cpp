/*
 * Runs the engine against a fake driver that logs its calls, so a test can check both the engine's
 * answer and what reached the driver. Commands such as addAssignment and setPolicy go in at the
 * top, while relayContext() opens the shared state below, where tests plant relays and UDP
 * associations that count how often they are closed. Tests that need an accepted command call
 * start() first, because until then the driver refuses policies and assignments. Assignment
 * records are shared pointers, so a holder can keep one after the engine has replaced or removed
 * it.
 */
#include "proxyhost/proxy_engine.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <vector>

#include "proxyhost/bypass_targets.h"
#include "proxyhost/counting_relays.h"
#include "proxyhost/fake_driver.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;

// Two calls without arguments give equal field values, and the same-node test relies on that to
// repeat an assignment unchanged. The port is a 64-bit integer so that out-of-range values reach
// the engine's own check instead of being cut down here.
ProxyConfig node(std::string host = "203.0.113.7", int64_t port = 1080) {
  ProxyConfig c;
  c.host = std::move(host);
  c.port = port;
  c.username = "u";
  c.password = "p";
  return c;
}

using testing::CountingAssociation;
using testing::CountingPair;

// Names are trimmed, given ".exe" when they lack it, and compared without regard to case, with the
// first spelling kept. The switch changes only once the driver has accepted the policy.
TEST(ProxyEngine, SetPolicyNormalisesNamesAndKeepsBlockSwitchOnRefusal) {
  EngineFixture f;
  EXPECT_TRUE(f.engine.shouldBlockUnassigned()) << "a fresh engine cuts off unassigned target processes";

  // Refused by a driver that is not ready: the switch stays as it was.
  EXPECT_EQ(f.engine.setPolicy({" Foo ", "foo.EXE", "", "bar.exe"}, false).text(), "NetFilter 驱动未就绪");
  // The fake logs even a call it refuses, which makes the normalised list visible here. " Foo "
  // becomes Foo.exe, foo.EXE is then a duplicate, the empty name is dropped, and bar.exe passes
  // unchanged.
  EXPECT_EQ(f.driver->calls(), std::vector<std::string>{"SetPolicy Foo.exe bar.exe pass"});
  EXPECT_TRUE(f.engine.shouldBlockUnassigned());

  ASSERT_TRUE(f.engine.start().ok());
  // Four names shrink to two: "a" becomes a.exe and swallows A.exe, while b.ExE keeps the case of
  // its own suffix and swallows "B", which would have become B.exe.
  EXPECT_TRUE(f.engine.setPolicy({"a", "A.exe", "b.ExE", "B"}, false).ok());
  EXPECT_EQ(f.driver->calls().back(), "SetPolicy a.exe b.ExE pass");
  EXPECT_FALSE(f.engine.shouldBlockUnassigned());
}

TEST(ProxyEngine, AddAssignmentRefusalsLeaveTheDriverAlone) {
  struct Case {
    int64_t pid;
    std::string host;
    int64_t port;
    std::string text;
  };
  // The last port is 4294968376, whose low 16 bits are 1080. Narrowing it before the range check
  // would turn it into a valid port, so the check has to see the full value.
  for (const Case& c : std::vector<Case>{
           {0, "203.0.113.7", 1080, "进程 ID 无效"},
           {-3, "203.0.113.7", 1080, "进程 ID 无效"},
           {10, "  ", 1080, "节点地址或端口无效"},
           {10, "", 1080, "节点地址或端口无效"},
           {10, "203.0.113.7", 65536, "节点地址或端口无效"},
           {10, "203.0.113.7", 0, "节点地址或端口无效"},
           {10, "203.0.113.7", int64_t{1} << 32 | 1080, "节点地址或端口无效"},
       }) {
    EngineFixture f;
    ASSERT_TRUE(f.engine.start().ok());
    // start() logs a call of its own. With the log emptied, an entry found below can only come
    // from addAssignment.
    f.driver->clearCalls();
    EXPECT_EQ(f.engine.addAssignment(c.pid, 0, node(c.host, c.port)).text(), c.text) << c.host << ":" << c.port;
    EXPECT_TRUE(f.driver->calls().empty()) << c.pid;
    EXPECT_EQ(f.engine.assignmentFor(c.pid), nullptr);
  }
}

// The driver's reason is passed on behind a prefix that names the failed step. No record may
// remain after the refusal, or the engine would report the process as assigned although the driver
// never took it.
TEST(ProxyEngine, AddAssignmentBeforeStartIsRefusedByTheDriver) {
  EngineFixture f;
  EXPECT_EQ(f.engine.addAssignment(7, 0, node()).text(), "添加进程过滤策略失败: NetFilter 驱动未就绪");
  EXPECT_EQ(f.engine.assignmentFor(7), nullptr);
}

// Repeating an assignment with an equal node updates the existing record in place. Replacing the
// record would reset the state that running relays share and cut connections that have no reason
// to end.
TEST(ProxyEngine, SameNodeKeepsCountersStateAndConnections) {
  EngineFixture f;
  ASSERT_TRUE(f.engine.start().ok());
  ASSERT_TRUE(f.engine.addAssignment(7, 0, node()).ok());
  AssignmentPtr a = f.engine.assignmentFor(7);
  a->sent += 100;
  a->received += 200;
  f.engine.relayContext().assignments.setConnectionEstablished(*a);
  auto pair = std::make_shared<CountingPair>();
  f.engine.relayContext().relays.trackRelay(7, pair);
  // 99 is the key under which the association is stored, and 7 is the process that owns it.
  // Closing by process must therefore work from the owner, not from the key.
  auto assoc = std::make_shared<CountingAssociation>(99, 7, node());
  f.engine.relayContext().udp.insert(assoc);

  // Of the codes tried, only 2 turns UDP off. The sequence flips the flag on, off, on and off
  // again, so an update that worked in one direction only would fail.
  for (auto [code, disabled] : std::vector<std::pair<int64_t, bool>>{{2, true}, {1, false}, {2, true}, {0, false}}) {
    ASSERT_TRUE(f.engine.addAssignment(7, code, node()).ok());
    EXPECT_EQ(f.engine.assignmentFor(7), a) << "the same record stays";
    EXPECT_EQ(a->udpDisabled.load(), disabled) << code;
  }
  EXPECT_EQ(f.engine.traffic(7).sent, 100);
  EXPECT_TRUE(f.engine.connectionState(7).established);
  EXPECT_EQ(pair->closes.load(), 0);
  EXPECT_EQ(assoc->socketCloses.load(), 0);
  EXPECT_EQ(f.engine.relayContext().relays.count(7), 1u);
}

// A changed node needs a fresh record, because relays still running through the old one hold a
// pointer to it. Totals carry over to the new record, the established state does not, and the
// process's live relays and associations are closed.
TEST(ProxyEngine, AnotherNodeKeepsTotalsAndClosesTheOldConnections) {
  EngineFixture f;
  ASSERT_TRUE(f.engine.start().ok());
  ASSERT_TRUE(f.engine.addAssignment(7, 0, node()).ok());
  AssignmentPtr old = f.engine.assignmentFor(7);
  old->sent += 100;
  old->received += 200;
  f.engine.relayContext().assignments.setConnectionEstablished(*old);
  auto pair = std::make_shared<CountingPair>();
  auto other = std::make_shared<CountingPair>();
  f.engine.relayContext().relays.trackRelay(7, pair);
  // Process 8 has no assignment. Its relay is tracked only to show that closing is limited to the
  // process whose node changed.
  f.engine.relayContext().relays.trackRelay(8, other);
  auto assoc = std::make_shared<CountingAssociation>(99, 7, node());
  f.engine.relayContext().udp.insert(assoc);
  const uint8_t target[4] = {1, 2, 3, 4};
  // A redirected connect request leaves a record waiting for the listener. No client ever connects
  // here, so the record stays pending and can be counted after the change. A redirect port of 0
  // would mean that nothing was redirected.
  ASSERT_NE(f.driver->tcpConnectRequest(1, 7, 5000, target, 80).redirectPort, 0);

  // Host, port and credentials stay equal. A different protocol alone is enough to make this
  // another node.
  ProxyConfig ss = node();
  ss.protocol = NodeProtocol::Shadowsocks;
  ASSERT_TRUE(f.engine.addAssignment(7, 2, ss).ok());
  AssignmentPtr fresh = f.engine.assignmentFor(7);
  ASSERT_NE(fresh, old);
  EXPECT_EQ(f.engine.traffic(7).sent, 100);
  EXPECT_EQ(f.engine.traffic(7).received, 200);
  EXPECT_FALSE(f.engine.connectionState(7).established);
  EXPECT_TRUE(fresh->udpDisabled.load());
  EXPECT_EQ(pair->closes.load(), 1);
  EXPECT_EQ(other->closes.load(), 0) << "another process's relays stay";
  EXPECT_EQ(assoc->socketCloses.load(), 1);
  EXPECT_EQ(f.engine.relayContext().relays.count(7), 0u);
  EXPECT_EQ(f.engine.relayContext().udp.find(99), nullptr);
  EXPECT_EQ(f.driver->source().pendingRecords(), 1u) << "records waiting for the listener go through the new node";

  // A relay still holding the replaced record counts into it, not into the new one.
  old->sent += 5;
  EXPECT_EQ(f.engine.traffic(7).sent, 100);
}

// Removal goes further than a node change: the totals are dropped with the record, and the connect
// records still pending for the process go too. Process 8 is set up alongside to show that another
// process keeps its own.
TEST(ProxyEngine, RemoveAssignmentForgetsTheProcess) {
  EngineFixture f;
  ASSERT_TRUE(f.engine.start().ok());
  ASSERT_TRUE(f.engine.addAssignment(7, 0, node()).ok());
  f.engine.assignmentFor(7)->sent += 10;
  auto pair = std::make_shared<CountingPair>();
  f.engine.relayContext().relays.trackRelay(7, pair);
  auto assoc = std::make_shared<CountingAssociation>(99, 7, node());
  f.engine.relayContext().udp.insert(assoc);
  ASSERT_TRUE(f.engine.addAssignment(8, 0, node()).ok());
  const uint8_t target[4] = {1, 2, 3, 4};
  ASSERT_NE(f.driver->tcpConnectRequest(1, 7, 5000, target, 80).redirectPort, 0);
  ASSERT_NE(f.driver->tcpConnectRequest(2, 8, 5001, target, 80).redirectPort, 0);

  f.engine.removeAssignment(7);
  EXPECT_EQ(f.driver->calls().back(), "RemoveProcess 7");
  // Ten bytes were counted before. A lookup without a record reports zero, so nothing carries over
  // if the process is assigned again.
  EXPECT_EQ(f.engine.traffic(7).sent, 0);
  EXPECT_EQ(pair->closes.load(), 1);
  EXPECT_EQ(assoc->socketCloses.load(), 1);
  EXPECT_EQ(f.driver->source().pendingRecords(), 1u) << "only the other process's record stays";

  f.engine.removeAssignment(12345);  // unknown: still fine
}

TEST(ProxyEngine, ConnectionStateFollowsFailuresAndSuccesses) {
  EngineFixture f;
  ASSERT_TRUE(f.engine.start().ok());
  ASSERT_TRUE(f.engine.addAssignment(7, 0, node()).ok());
  // The pointer returned by assignmentFor is a temporary, so this reference is valid only because
  // the table keeps the record. Reassigning process 7 to another node or removing it within this
  // test would leave the reference dangling.
  Assignment& a = *f.engine.assignmentFor(7);
  AssignmentTable& table = f.engine.relayContext().assignments;

  // Not established: failures only record their text.
  table.setConnectionFailure(a, Error("dial tcp: refused"));
  // A failure without text of its own gets the default message checked below, so lastError is not
  // left empty after a failure.
  table.setConnectionFailure(a, Status());
  EXPECT_FALSE(f.engine.connectionState(7).established);
  EXPECT_EQ(f.engine.connectionState(7).lastError, "代理连接失败");
  // Failures count only while the connection is established. Otherwise the two above would bring
  // the limit of five closer before the first success.
  EXPECT_EQ(a.failures.load(), 0);

  // The first byte back makes it established and clears the error.
  table.setConnectionEstablished(a);
  EXPECT_TRUE(f.engine.connectionState(7).established);
  EXPECT_EQ(f.engine.connectionState(7).lastError, "");

  // Within 30 s of a success, even five failures leave it established.
  for (int i = 1; i <= 5; ++i) table.setConnectionFailure(a, Error("fail " + std::to_string(i)));
  EXPECT_TRUE(f.engine.connectionState(7).established);
  EXPECT_EQ(f.engine.connectionState(7).lastError, "fail 5");
  EXPECT_EQ(a.failures.load(), 5) << "not reset while the recent success holds";

  // 30 s later the next failure takes it down.
  f.advance(30s);
  // Exactly 30 s after the success it no longer counts as recent. The count goes from 5 to 6,
  // which is past the limit of five, so the state drops and the count returns to 0.
  table.setConnectionFailure(a, Error("fail 6"));
  EXPECT_FALSE(f.engine.connectionState(7).established);
  EXPECT_EQ(a.failures.load(), 0);

  // Without a recent success: four failures keep it, the fifth takes it down.
  table.setConnectionEstablished(a);
  // The fixture's clock moves only when told to, so all five failures below fall outside the 30 s
  // window and the count alone decides: 4 keeps the state, 5 ends it.
  f.advance(31s);
  for (int i = 1; i <= 4; ++i) table.setConnectionFailure(a, Error("again " + std::to_string(i)));
  EXPECT_TRUE(f.engine.connectionState(7).established);
  EXPECT_EQ(f.engine.connectionState(7).lastError, "again 4");
  table.setConnectionFailure(a, Error("again 5"));
  EXPECT_FALSE(f.engine.connectionState(7).established);
  EXPECT_EQ(f.engine.connectionState(7).lastError, "again 5");

  // A success after failures while established resets the count.
  table.setConnectionEstablished(a);
  table.setConnectionFailure(a, Error("x"));
  table.setConnectionEstablished(a);
  EXPECT_EQ(a.failures.load(), 0);
  EXPECT_EQ(f.engine.connectionState(7).lastError, "");
}

// An unknown process is an ordinary answer, not an error. Callers get zero totals and an
// unestablished state without having to check first whether the process is assigned.
TEST(ProxyEngine, UnknownProcessHasEmptyTrafficAndState) {
  EngineFixture f;
  EXPECT_EQ(f.engine.traffic(42).sent, 0);
  EXPECT_EQ(f.engine.traffic(42).received, 0);
  EXPECT_FALSE(f.engine.connectionState(42).established);
  EXPECT_EQ(f.engine.connectionState(42).lastError, "");
}

TEST(ProxyEngine, BypassTargets) {
  using Bytes = std::vector<uint8_t>;
  // Builds a 16-byte address from its two ends and leaves zeros between them. v6({}, {1}) is ::1,
  // and v6({0xFE, 0x80}) starts with fe80 and is zero after that.
  auto v6 = [](std::initializer_list<uint8_t> head, std::initializer_list<uint8_t> tail = {}) {
    Bytes b(16, 0);
    std::copy(head.begin(), head.end(), b.begin());
    std::copy(tail.begin(), tail.end(), b.end() - static_cast<long>(tail.size()));
    return b;
  };
  struct Case {
    Bytes ip;
    int port;
    bool bypass;
  };
  const std::vector<Case> cases{
      {{8, 8, 8, 8}, 53, true},
      {{8, 8, 8, 8}, 443, false},
      {{}, 53, true},
      {{}, 443, false},
      {{100, 64, 0, 1}, 443, true},
      {{100, 127, 255, 255}, 443, true},
      {{100, 63, 255, 255}, 443, false},
      {{100, 128, 0, 1}, 443, false},
      {{192, 168, 1, 1}, 443, true},
      {{10, 1, 2, 3}, 443, true},
      {{172, 16, 0, 1}, 443, true},
      {{172, 31, 255, 255}, 443, true},
      {{172, 32, 0, 1}, 443, false},
      {{127, 0, 0, 1}, 443, true},
      {{169, 254, 1, 1}, 443, true},
      {{224, 0, 0, 251}, 443, true},
      {{239, 1, 1, 1}, 443, true},
      {{0, 0, 0, 0}, 443, true},
      {{1, 1, 1, 1}, 443, false},
      {v6({}, {1}), 443, true},                              // ::1
      {v6({}), 443, true},                                   // ::
      {v6({0xFC}), 443, true},                               // fc00::/7
      {v6({0xFD, 0x12}), 443, true},
      {v6({0xFE, 0x80}), 443, true},                         // link-local
      {v6({0xFE, 0xC0}), 443, false},                        // old site-local: not bypassed
      {v6({0xFF, 0x02}), 443, true},
      {v6({0xFF, 0x0E}), 443, true},
      {v6({0x20, 0x01, 0x0D, 0xB8}), 443, false},
      {v6({}, {0xFF, 0xFF, 100, 100, 0, 1}), 443, true},     // mapped 100.100.0.1
      {v6({}, {0xFF, 0xFF, 192, 168, 0, 1}), 443, true},     // mapped private
      {v6({}, {0xFF, 0xFF, 8, 8, 8, 8}), 443, false},
      {{1, 2, 3}, 443, false},                               // not an address
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldBypassTarget(c.ip, c.port), c.bypass)
        << "bytes=" << c.ip.size() << " first=" << (c.ip.empty() ? -1 : c.ip[0]) << " port=" << c.port;
  }
}

// A second start() succeeds without doing anything, hence the single "Start" in the log. Opening
// another listener would leave the driver redirecting to a port that the engine no longer uses.
TEST(ProxyEngine, StartOpensTheLoopbackListenerOnce) {
  EngineFixture f;
  ASSERT_TRUE(f.engine.start().ok());
  ASSERT_TRUE(f.engine.start().ok());
  EXPECT_EQ(f.driver->calls(), std::vector<std::string>{"Start"});
  uint16_t port = f.driver->source().listenerPort();
  ASSERT_NE(port, 0);
  EXPECT_EQ(f.driver->lastPort(), port);

  // The port takes connections (the relay will accept them).
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code ec;
  // Nothing accepts yet, but the system completes the handshake from the listen backlog, so a
  // successful connect proves that the socket is listening.
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  EXPECT_FALSE(ec) << ec.message();

  f.engine.close();
  EXPECT_EQ(f.driver->calls().back(), "Close");
  EXPECT_FALSE(f.engine.started());
  asio::ip::tcp::socket again(io);
  again.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec) << "the listener is closed";
}

// The listener has to be open before the driver starts, since the driver is given its port. A
// failed driver start must therefore undo the listener, or the port would stay open with no engine
// behind it.
TEST(ProxyEngine, FailedDriverStartClosesTheListenerAndCanBeRetried) {
  EngineFixture f;
  f.driver->failStart("驱动坏了");
  EXPECT_EQ(f.engine.start().text(), "驱动坏了");
  EXPECT_FALSE(f.engine.started());
  // The fake remembers the port even from the start it refused. That is the only way to learn it
  // here, because the engine did not come up.
  uint16_t port = f.driver->lastPort();
  ASSERT_NE(port, 0);
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code ec;
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec) << "the listener of the failed start is closed";

  f.engine.close();  // never started: not even the driver is closed
  EXPECT_EQ(f.driver->calls(), std::vector<std::string>{"Start"});

  // An empty text lifts the failure set above. Two "Start" entries then show that the retry
  // reached the driver and that the earlier close() added nothing.
  f.driver->failStart("");
  ASSERT_TRUE(f.engine.start().ok());
  EXPECT_EQ(f.driver->calls(), (std::vector<std::string>{"Start", "Start"}));
}

// The second close() must find nothing left to do: one "Close" at the driver and one close for
// each connection.
TEST(ProxyEngine, CloseClosesEverythingOnce) {
  EngineFixture f;
  ASSERT_TRUE(f.engine.start().ok());
  ASSERT_TRUE(f.engine.addAssignment(7, 0, node()).ok());
  auto pair = std::make_shared<CountingPair>();
  f.engine.relayContext().relays.trackRelay(7, pair);
  auto assoc = std::make_shared<CountingAssociation>(99, 7, node());
  f.engine.relayContext().udp.insert(assoc);
  // Taken before the close, as a relay would hold it, to show that tokens already handed out see
  // the stop.
  std::stop_token stop = f.engine.stopToken();

  f.engine.close();
  f.engine.close();
  auto calls = f.driver->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Close"), 1);
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_EQ(pair->closes.load(), 1);
  EXPECT_EQ(assoc->socketCloses.load(), 1);
  EXPECT_NE(f.engine.assignmentFor(7), nullptr) << "assignments outlive the close";
}

TEST(ProxyEngine, CloseWaitsForWorkersAtMostAboutASecond) {
  EngineFixture f;
  ASSERT_TRUE(f.engine.start().ok());
  // add() without a matching done() keeps the worker count above zero, so close() can only return
  // by giving up.
  f.engine.relayContext().workers.add();  // a relay that never ends
  ::testing::internal::CaptureStderr();
  auto before = std::chrono::steady_clock::now();
  f.engine.close();
  auto waited = std::chrono::steady_clock::now() - before;
  std::string err = ::testing::internal::GetCapturedStderr();
  // The bound is far above the expected second so that a slow machine does not fail the test. It
  // only has to tell giving up from hanging.
  EXPECT_LT(waited, 30s) << "gave up instead of hanging";
  EXPECT_EQ(err, "部分转发协程未在时限内退出，已放弃等待（进程即将退出，由系统回收）。\n");
  // Balances the add() above, so that the fixture is torn down with no worker outstanding.
  f.engine.relayContext().workers.done();
}

// One thread plays the driver's callbacks while the test thread issues commands. Apart from each
// assignment succeeding, no values are checked: the test is about both sides touching the same
// records at once.
TEST(ProxyEngine, CallbackQueriesRaceWithCommands) {
  EngineFixture f;
  ASSERT_TRUE(f.engine.start().ok());
  std::atomic<bool> done{false};
  std::thread callbacks([&] {
    while (!done.load()) {
      // The local shared pointer keeps the record alive while it is written, even if the other
      // thread replaces or removes it in the meantime.
      if (auto a = f.engine.assignmentFor(7)) {
        a->sent.fetch_add(1);
        f.engine.relayContext().assignments.setConnectionEstablished(*a);
        f.engine.relayContext().assignments.setConnectionFailure(*a, Error("x"));
      }
      (void)f.engine.shouldBlockUnassigned();
    }
  });
  for (int i = 0; i < 200; ++i) {
    ProxyConfig c = node();
    // The port cycles through 1000, 1001 and 1002, so each pass differs from the one before and
    // replaces the record instead of updating it. Removal after every fiftieth pass adds the
    // moment when there is no record at all.
    c.port = 1000 + i % 3;
    ASSERT_TRUE(f.engine.addAssignment(7, i % 3, c).ok());
    (void)f.engine.traffic(7);
    (void)f.engine.connectionState(7);
    (void)f.engine.setPolicy({"x"}, i % 2 == 0);
    if (i % 50 == 49) f.engine.removeAssignment(7);
  }
  // The thread uses the fixture by reference, so it has to end before the fixture is destroyed.
  done = true;
  callbacks.join();
}

}  // namespace
}  // namespace zundra
