// The tables of pending, blocked and suspended processes and the list of managed ids.
#include "service/managed_processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/allocation.h"

namespace zundra {
namespace {

NodeRecord node(std::string id) {
  NodeRecord n;
  n.id = std::move(id);
  n.enabled = true;
  return n;
}

// The pid and the creation time together make the identity, so tests can give one pid to two
// different processes.
ProcessSnapshot process(int64_t pid, int64_t ticks, std::string name = "HD-Player.exe") {
  return ProcessSnapshot{pid, 1, ticks, std::move(name), ""};
}

// A blocked record carries its identity itself, and must be stored under the same pair as its key.
AssignmentSnapshot blockedRecord(int64_t pid, int64_t ticks) {
  AssignmentSnapshot b;
  b.process = {pid, ticks};
  b.state = "已阻断：没有可用节点，严格阻断本地 IP。";
  return b;
}

TEST(ManagedProcesses, TablesAndManagedIds) {
  AllocationEngine engine;
  // The tables keep a reference to the engine, because the list of managed ids also covers its
  // assignments.
  ManagedProcesses tables(engine);
  // Process 5 is assigned and, under a later identity (a reused id), also blocked.
  engine.Commit(process(5, 100), node("1"), 0);
  tables.setBlocked({5, 200}, blockedRecord(5, 200));
  tables.setBlocked({12, 1200}, blockedRecord(12, 1200));
  tables.setPending({11, 1100}, pendingAssignment{process(11, 1100), node("1")});
  tables.setPending({11, 1100}, pendingAssignment{process(11, 1100, "other.exe"), node("2")});  // replaces
  tables.addSuspended(11);
  tables.addSuspended(30);

  EXPECT_TRUE(tables.hasPending({11, 1100}));
  // One tick apart is another process: a reused pid must not inherit the pending state of its
  // predecessor.
  EXPECT_FALSE(tables.hasPending({11, 1101}));
  EXPECT_EQ(tables.pendingSnapshot().at({11, 1100}).node.id, "2");
  EXPECT_TRUE(tables.hasBlocked({5, 200}));
  // {5, 100} is known to the engine as an assignment, which doesn't make it blocked.
  EXPECT_FALSE(tables.hasBlocked({5, 100}));
  EXPECT_EQ(tables.blockedKeys().size(), 2u);
  EXPECT_EQ(tables.blockedValues().size(), 2u);
  // Sorted before comparing, so the test doesn't depend on the order in which the ids are kept.
  auto suspendedIds = tables.suspendedKeys();
  std::sort(suspendedIds.begin(), suspendedIds.end());
  EXPECT_EQ(suspendedIds, (std::vector<int64_t>{11, 30}));

  // Assignments first, then pending, then blocked; each id once; suspended ids not included.
  EXPECT_EQ(tables.collectManagedPIDs(), (std::vector<int64_t>{5, 11, 12}));

  tables.removePending({11, 1100});
  tables.removePending({11, 1100});  // absent: no effect
  tables.removeBlocked({12, 1200});
  tables.removeSuspended(30);
  EXPECT_FALSE(tables.hasPending({11, 1100}));
  EXPECT_FALSE(tables.hasBlocked({12, 1200}));
  EXPECT_FALSE(tables.hasSuspended(30));
  // Removing the pending entry of process 11 leaves its suspended mark alone; the two tables are
  // changed separately.
  EXPECT_TRUE(tables.hasSuspended(11));

  // Empties the three tables only. The assignment of 5 lives in the engine and is still listed
  // afterwards.
  tables.clearState();
  EXPECT_TRUE(tables.pendingSnapshot().empty());
  EXPECT_TRUE(tables.blockedKeys().empty());
  EXPECT_TRUE(tables.suspendedKeys().empty());
  EXPECT_FALSE(tables.hasSuspended(11));
  EXPECT_EQ(tables.collectManagedPIDs(), (std::vector<int64_t>{5})) << "assignments are not part of the tables";
}

TEST(ManagedProcesses, ReleaseAllHandsOverEveryManagedIdAndEmptiesEverything) {
  AllocationEngine engine;
  ManagedProcesses tables(engine);
  engine.Commit(process(5, 100), node("1"), 0);
  engine.Commit(process(6, 100), node("1"), 0);
  tables.setPending({7, 700}, pendingAssignment{process(7, 700), node("1")});
  // Pid 5 is now both assigned and blocked under different identities, yet it may be handed over
  // only once.
  tables.setBlocked({5, 200}, blockedRecord(5, 200));
  tables.addSuspended(40);
  // Unlike clearState, this also empties the engine. The ids are returned because afterwards
  // nothing remembers them, so the caller has to act on this result. 40 was only suspended: it is
  // forgotten without being returned.
  std::vector<int64_t> released = tables.releaseAll();
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<int64_t>{5, 6, 7}));
  EXPECT_TRUE(engine.Assignments().empty());
  EXPECT_TRUE(tables.collectManagedPIDs().empty());
  EXPECT_FALSE(tables.hasSuspended(40));
}

}  // namespace
}  // namespace zundra
