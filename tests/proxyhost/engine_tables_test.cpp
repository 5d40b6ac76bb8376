/*
 * Exercises the engine's bookkeeping tables on their own, without an engine or a driver. The
 * redirect table is looked up by port and by endpoint, and the tests check that both views stay in
 * step through replacing, claiming and ageing. The relay registry and the UDP association table
 * are grouped by process, and counting doubles stand in for real sockets. Times are plain numbers
 * chosen by the tests, so the limits can be checked exactly.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "proxyhost/counting_relays.h"
#include "proxyhost/redirect_table.h"
#include "proxyhost/relay_registry.h"
#include "proxyhost/udp_associations.h"

namespace zundra {
namespace {

using testing::CountingAssociation;
using testing::CountingPair;

// The target is the same throughout, because the tests tell records apart by endpoint, process and
// creation time. The default time 0 makes a record older than any positive age limit.
RedirectRecord record(uint64_t endpoint, int64_t pid, int64_t created = 0) {
  return {endpoint, pid, Destination::make(std::array<uint8_t, 4>{93, 184, 216, 34}, 443), created};
}

TEST(RedirectTable, KeyIsVersionAndLocalPort) { EXPECT_EQ(RedirectTable::key(4, 50123).text(), "4:50123"); }

TEST(RedirectTable, ReusedPortAndReannouncedEndpointReplaceTheirOldEntries) {
  RedirectTable t;
  t.store(RedirectTable::key(4, 1000), record(1, 7));
  t.store(RedirectTable::key(4, 1001), record(2, 7));  // same process, another port: independent

  // Port 1000 reused by endpoint 3: endpoint 1 loses its reverse entry.
  t.store(RedirectTable::key(4, 1000), record(3, 7));
  EXPECT_FALSE(t.keyOf(1).has_value());
  EXPECT_EQ(t.keyOf(3), RedirectTable::key(4, 1000));
  t.dropEndpoint(1);  // a late close of endpoint 1 must not remove endpoint 3's record
  EXPECT_EQ(t.size(), 2u);

  // Endpoint 2 announced again under another port: its old record goes.
  t.store(RedirectTable::key(4, 1002), record(2, 7));
  EXPECT_EQ(t.size(), 2u);
  // Endpoint 2 moved from port 1001 to 1002, so the old port must not lead to it any more. The
  // size stays 2: port 1000 for endpoint 3 and port 1002 for endpoint 2.
  EXPECT_FALSE(t.claim(RedirectTable::key(4, 1001)).has_value());

  auto claimed = t.claim(RedirectTable::key(4, 1000));
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->endpoint, 3u);
  EXPECT_EQ(claimed->target.port, 443);
  // Claiming by port also removes the entry by endpoint; a leftover would point to a record that
  // is gone.
  EXPECT_FALSE(t.keyOf(3).has_value());
  EXPECT_FALSE(t.claim(RedirectTable::key(4, 1000)).has_value()) << "claimed once";
}

TEST(RedirectTable, DropsByEndpointProcessAndAge) {
  RedirectTable t;
  t.store(RedirectTable::key(4, 1), record(1, 7, 100));
  t.store(RedirectTable::key(4, 2), record(2, 7, 200));
  t.store(RedirectTable::key(4, 3), record(3, 8, 300));
  t.store(RedirectTable::key(4, 4), record(4, 9, 400));

  t.dropEndpoint(4);
  EXPECT_FALSE(t.claim(RedirectTable::key(4, 4)).has_value());
  t.dropProcess(7);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_FALSE(t.keyOf(1).has_value());
  EXPECT_FALSE(t.keyOf(2).has_value());

  t.store(RedirectTable::key(4, 5), record(5, 9, 500));
  // The limit is exclusive: the record created at 300 goes and the one created at exactly 500
  // stays.
  EXPECT_EQ(t.dropCreatedBefore(500), 1u);
  EXPECT_FALSE(t.keyOf(3).has_value());
  EXPECT_EQ(t.keyOf(5), RedirectTable::key(4, 5));
}

TEST(RedirectTable, AFullTableRefusesNewPortsButStillReplaces) {
  RedirectTable t;
  // Port, endpoint and creation time are the same number here, which makes the age-out below
  // countable. The 16-bit counter needs kCapacity + 2 to fit in 65535, as two further ports are
  // used.
  for (uint16_t port = 1; port <= RedirectTable::kCapacity; ++port)
    ASSERT_TRUE(t.store(RedirectTable::key(4, port), record(port, 7, port)));
  const auto after = static_cast<uint16_t>(RedirectTable::kCapacity + 1);
  // A refused store must leave no trace, so endpoint 100000 must not be found by the reverse
  // lookup either.
  EXPECT_FALSE(t.store(RedirectTable::key(4, after), record(100000, 7))) << "a new port finds no room";
  EXPECT_FALSE(t.keyOf(100000).has_value());
  EXPECT_EQ(t.size(), RedirectTable::kCapacity);

  EXPECT_TRUE(t.store(RedirectTable::key(4, 1), record(100001, 7, 1 << 30))) << "a reused port replaces its record";
  // The move frees port 2 and takes a new one, so a full table can do it. The late time 1 << 30
  // keeps this record and the one on port 1 out of the age-out. Of the kCapacity / 2 - 1 ports
  // below the limit, 1 and 2 no longer hold old records, which gives the count kCapacity / 2 - 3.
  EXPECT_TRUE(t.store(RedirectTable::key(4, after), record(2, 7, 1 << 30))) << "a re-announced endpoint moves";
  EXPECT_EQ(t.keyOf(2), RedirectTable::key(4, after));
  EXPECT_FALSE(t.claim(RedirectTable::key(4, 2)).has_value());

  // Age-out makes room again, and what stays is still found by port and by endpoint.
  EXPECT_EQ(t.dropCreatedBefore(RedirectTable::kCapacity / 2), RedirectTable::kCapacity / 2 - 3);
  EXPECT_TRUE(t.store(RedirectTable::key(4, static_cast<uint16_t>(after + 1)), record(100002, 7)));
  for (uint16_t port = RedirectTable::kCapacity / 2; port <= RedirectTable::kCapacity; ++port) {
    auto claimed = t.claim(RedirectTable::key(4, port));
    ASSERT_TRUE(claimed.has_value()) << port;
    EXPECT_EQ(claimed->endpoint, port);
  }
  EXPECT_EQ(t.keyOf(100001), RedirectTable::key(4, 1));
  // Left are port 1 and the two ports above the capacity; the loop has claimed the rest.
  EXPECT_EQ(t.size(), 3u);
}

TEST(RelayRegistry, TrackTakeAndIdle) {
  RelayRegistry r;
  auto a = std::make_shared<CountingPair>(), b = std::make_shared<CountingPair>(),
       c = std::make_shared<CountingPair>();
  a->touch(100);
  b->touch(200);
  c->touch(300);
  r.trackRelay(7, a);
  r.trackRelay(7, b);
  r.trackRelay(8, c);

  // Last use at 100 and 200 lies before 250, at 300 it does not.
  auto idle = r.collectIdle(250);
  EXPECT_EQ(idle.size(), 2u);
  EXPECT_EQ(r.count(7), 2u) << "idle pairs stay registered until their relay ends";

  r.untrackRelay(7, a);
  r.untrackRelay(7, a);  // twice is harmless
  EXPECT_EQ(r.count(7), 1u);
  // Taking returns the one remaining pair, b, and empties the process's set in the same step.
  EXPECT_EQ(r.takeRelays(7).size(), 1u);
  EXPECT_EQ(r.count(7), 0u);
  r.untrackRelay(7, b);  // its process's set is already gone
  EXPECT_EQ(r.takeAll().size(), 1u);
  EXPECT_EQ(r.count(8), 0u);
}

TEST(UdpAssociationTable, CloseRunsOnceAndTablesTakeByProcess) {
  UdpAssociationTable t;
  ProxyConfig cfg{NodeProtocol::Socks5, "h", 1080, "", "", ""};
  auto a = std::make_shared<CountingAssociation>(1, 7, cfg);
  auto b = std::make_shared<CountingAssociation>(2, 7, cfg);
  auto c = std::make_shared<CountingAssociation>(3, 8, cfg);
  a->lastUsed = 10;
  b->lastUsed = 20;
  c->lastUsed = 30;
  EXPECT_EQ(t.insert(a), nullptr);
  t.insert(b);
  t.insert(c);
  EXPECT_EQ(t.collectIdle(25).size(), 2u);

  std::vector<std::thread> closers;
  // Four threads race to close one association; however they interleave, the sockets may be closed
  // only once.
  for (int i = 0; i < 4; ++i) closers.emplace_back([&] { a->close(); });
  for (auto& th : closers) th.join();
  EXPECT_EQ(a->socketCloses.load(), 1);
  EXPECT_TRUE(a->closed().isRaised());

  // Closing does not take an association out of the table, so the closed a is still handed over
  // along with b.
  EXPECT_EQ(t.takeProcess(7).size(), 2u);
  EXPECT_EQ(t.find(3), c);
  EXPECT_EQ(t.remove(3), c);
  EXPECT_EQ(t.takeAll().size(), 0u);
}

TEST(UdpAssociationTable, UnsupportedNodesAreKeyedByAllSixFields) {
  UdpAssociationTable t;
  ProxyConfig cfg{NodeProtocol::Socks5, "h", 1080, "u", "p", ""};
  // The two configurations differ in the password alone, and marking one must not affect the
  // other. Passing false takes the mark away again.
  ProxyConfig otherPassword = cfg;
  otherPassword.password = "q";
  t.setUDPUnsupportedCache(true, cfg);
  EXPECT_TRUE(t.isUDPUnsupported(cfg));
  EXPECT_FALSE(t.isUDPUnsupported(otherPassword));
  t.setUDPUnsupportedCache(false, cfg);
  EXPECT_FALSE(t.isUDPUnsupported(cfg));
}

}  // namespace
}  // namespace zundra
