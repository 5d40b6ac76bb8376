// The runtime's snapshot, accessors and managed-process tables, without child processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/time.h"
#include "contracts/service_protocol.h"
#include "core/allocation.h"
#include "service/detection_latency.h"
#include "service/service_runtime.h"
#include "support/service_runtime_probe.h"
#include "support/temp_dir.h"

namespace zundra {
namespace {

using Probe = ServiceRuntimeProbe;

// Fills the tables of a ServiceRuntime that is created but never started, then checks what its
// snapshot and accessors show. Assignments go straight into the allocation engine through the
// probe, while pending, blocked and suspended entries go in through the runtime's setters. The
// snapshot merges assigned, pending and blocked processes into one sorted list; suspended ids are
// kept apart from it. The tables are keyed by process id plus creation time, except the suspended
// one, which holds bare process ids.
int64_t nowTicks() { return UtcTime::now().ticks(); }

// Nodes differ only in their id, so the order of snapshot rows cannot come from host or port.
NodeRecord node(std::string id) {
  NodeRecord n;
  n.id = std::move(id);
  n.enabled = true;
  n.host = "127.0.0.1";
  n.port = 1080;
  return n;
}

// pid and ticks together form the identity; the same pid with other ticks is another process.
ProcessSnapshot process(int64_t pid, int64_t ticks, std::string name = "HD-Player.exe", int64_t parent = 1) {
  return ProcessSnapshot{pid, parent, ticks, std::move(name), ""};
}

// The state text and the latency of 42 are fixed values, so a snapshot that recomputed them
// instead of showing the stored record would be noticed.
AssignmentSnapshot blockedRecord(int64_t pid, int64_t ticks) {
  AssignmentSnapshot b;
  b.process = {pid, ticks};
  b.parentProcessId = 1;
  b.processName = "MEmuHeadless.exe";
  b.state = "已阻断：没有可用节点，严格阻断本地 IP。";
  b.detectionLatencyMs = 42;
  return b;
}

class RuntimeTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data folder has to be set before the runtime is created, or it would not start from this
    // test's empty folder.
    env.set("ZUNDRA2_DATA_DIR", data.str());
    auto created = NewServiceRuntime();
    ASSERT_TRUE(created.ok()) << created.error().text();
    rt = *created;
  }
  // Destruction runs in reverse: the runtime goes first, then the environment setting, then the
  // folder.
  testing::TempDir data;
  testing::ScopedEnv env;
  std::shared_ptr<ServiceRuntime> rt;
};

TEST_F(RuntimeTablesTest, EmptySnapshotHasNullNodesAndNoAssignments) {
  rt->setHealth(false, false, "等待 Quendari 启动监听。");
  ServiceSnapshot s = rt->snapshot();
  EXPECT_TRUE(s.assignments.empty());
  std::string json = encodeJson(s);
  // With no nodes set the list is encoded as null, while an empty assignment list is encoded as
  // []; readers of the JSON see two different forms of "none".
  EXPECT_NE(json.find("\"nodes\":null"), std::string::npos) << json;
  EXPECT_NE(json.find("\"assignments\":[]"), std::string::npos) << json;
  EXPECT_EQ(s.health.message, "等待 Quendari 启动监听。");
}

TEST_F(RuntimeTablesTest, SnapshotOrdersByNodeIdBytesThenProcessIdAndShowsPendingEntries) {
  AllocationEngine& engine = Probe::allocator(*rt);
  engine.Commit(process(7, 700), node("2"), 10);
  engine.Commit(process(5, 500), node("10"), 11);
  engine.Commit(process(3, 300), node("2"), 12);
  // One hour ahead, at 10,000,000 ticks of 100 ns per second. The product exceeds 32 bits, hence
  // the LL.
  const int64_t future = nowTicks() + 3600LL * 10'000'000;
  rt->setPending({4, future}, pendingAssignment{process(4, future, "MuMuVMMHeadless.exe", 44), node("10")});
  rt->setBlocked({9, 900}, blockedRecord(9, 900));
  rt->setNodes({node("2"), node("10")});
  ProfileSettings settings;
  settings.windowsPerNode = 3;
  rt->setSettings(settings);

  ServiceSnapshot s = rt->snapshot();
  struct Row {
    std::string nodeId;
    int64_t pid;
  };
  std::vector<Row> got;
  for (const auto& a : s.assignments) got.push_back({a.nodeId, a.process.processId});
  // Node ids are compared as bytes, so "10" comes before "2", and the blocked record with its
  // empty id comes first. Within a node the process id decides, across tables: pending 4 stands
  // before assigned 5, and 3 before 7 although 7 was committed earlier.
  const std::vector<Row> want{{"", 9}, {"10", 4}, {"10", 5}, {"2", 3}, {"2", 7}};
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].nodeId, want[i].nodeId) << i;
    EXPECT_EQ(got[i].pid, want[i].pid) << i;
  }

  const AssignmentSnapshot& pendingRow = s.assignments[1];
  EXPECT_EQ(pendingRow.process, (ProcessIdentity{4, future}));
  EXPECT_EQ(pendingRow.parentProcessId, 44);
  EXPECT_EQ(pendingRow.processName, "MuMuVMMHeadless.exe");
  EXPECT_EQ(pendingRow.state, "等待代理核心恢复");
  EXPECT_EQ(pendingRow.bytesSent, 0);
  EXPECT_EQ(pendingRow.detectionLatencyMs, 0) << "created in the future";
  EXPECT_EQ(s.assignments[0], blockedRecord(9, 900)) << "blocked records are shown as stored";
  EXPECT_EQ(s.assignments[2].state, "等待网络连接");
  EXPECT_EQ(s.nodes.size(), 2u);
  EXPECT_EQ(s.settings.windowsPerNode, 3);
}

TEST_F(RuntimeTablesTest, PendingEntryShowsItsAgeAsDetectionLatency) {
  const int64_t created = nowTicks() - 15'000'000;  // 1.5 s ago
  rt->setPending({8, created}, pendingAssignment{process(8, created), node("1")});
  int64_t latency = rt->snapshot().assignments.at(0).detectionLatencyMs;
  // The entry was already 1.5 s old when it was set, so 1500 is a firm lower bound. The upper one
  // only rules out a wrong unit or start and leaves room for a slow machine.
  EXPECT_GE(latency, 1500);
  EXPECT_LT(latency, 60'000);
}

TEST(DetectionLatency, MillisecondsSinceCreationAndZeroWhenUnknownOrFuture) {
  const int64_t now = 638'700'000'000'000'000;
  struct Case {
    int64_t created;
    int64_t want;
  };
  // The difference is divided by 10,000 ticks per millisecond and rounded down: 19,999 gives 1 and
  // 9,999 gives 0. A creation time of 0 or less counts as unknown and gives 0, not the huge span
  // since the start of the tick count.
  const std::vector<Case> cases{
      {now - 15'000'000, 1500}, {now - 19'999, 1}, {now - 9'999, 0}, {now, 0},
      {now + 10'000'000, 0},    {0, 0},            {-5, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(detectionLatencyAt(c.created, now), c.want) << c.created;
}

TEST_F(RuntimeTablesTest, HealthIsReplacedWholeWithTheCurrentTime) {
  // Taken before the update, so the record's time can be checked without a fixed clock.
  UtcTime before = UtcTime::now();
  rt->setHealth(true, true, "服务和代理核心运行正常。");
  HealthSnapshot h = rt->getHealth();
  EXPECT_TRUE(h.serviceHealthy);
  EXPECT_TRUE(h.proxyHostHealthy);
  EXPECT_TRUE(h.driverReady);
  EXPECT_EQ(h.message, "服务和代理核心运行正常。");
  EXPECT_GE(h.updatedAt, before);
  rt->setHealth(false, false, "代理核心心跳中断。");
  // The earlier true does not survive: the new flags and message replace the old ones.
  EXPECT_FALSE(rt->getHealth().driverReady);
  EXPECT_EQ(rt->snapshot().health.message, "代理核心心跳中断。");
}

TEST_F(RuntimeTablesTest, TablesAndManagedIds) {
  // Process 5 is assigned and, under a later identity (a reused id), also blocked.
  Probe::allocator(*rt).Commit(process(5, 100), node("1"), 0);
  // Same process id as the assignment but a later creation time, so the two entries stand side by
  // side and collectManagedPIDs has to merge them.
  rt->setBlocked({5, 200}, blockedRecord(5, 200));
  rt->setBlocked({12, 1200}, blockedRecord(12, 1200));
  rt->setPending({11, 1100}, pendingAssignment{process(11, 1100), node("1")});
  rt->setPending({11, 1100}, pendingAssignment{process(11, 1100, "other.exe"), node("2")});  // replaces
  rt->addSuspended(11);
  rt->addSuspended(30);

  EXPECT_TRUE(rt->hasPending({11, 1100}));
  // One tick of difference is enough to make it another process.
  EXPECT_FALSE(rt->hasPending({11, 1101}));
  EXPECT_EQ(rt->pendingSnapshot().at({11, 1100}).node.id, "2");
  EXPECT_TRUE(rt->hasBlocked({5, 200}));
  EXPECT_FALSE(rt->hasBlocked({5, 100}));
  EXPECT_EQ(rt->blockedKeys().size(), 2u);
  EXPECT_EQ(rt->blockedValues().size(), 2u);
  auto suspendedIds = rt->suspendedKeys();
  // Sorted first, so the check does not depend on the order in which suspendedKeys returns the
  // ids.
  std::sort(suspendedIds.begin(), suspendedIds.end());
  EXPECT_EQ(suspendedIds, (std::vector<int64_t>{11, 30}));

  // Assignments first, then pending, then blocked; each id once; suspended ids not included.
  std::vector<int64_t> managed = rt->collectManagedPIDs();
  // Five is both assigned and blocked but appears once, at its first place. 30 is only suspended
  // and is missing; 11 is there because it is pending, not because it is suspended.
  ASSERT_EQ(managed.size(), 3u);
  EXPECT_EQ(managed[0], 5);
  EXPECT_EQ(managed[1], 11);
  EXPECT_EQ(managed[2], 12);

  rt->removePending({11, 1100});
  rt->removePending({11, 1100});  // absent: no effect
  rt->removeBlocked({12, 1200});
  rt->removeSuspended(30);
  EXPECT_FALSE(rt->hasPending({11, 1100}));
  EXPECT_FALSE(rt->hasBlocked({12, 1200}));
  EXPECT_FALSE(rt->hasSuspended(30));
  EXPECT_TRUE(rt->hasSuspended(11));

  // Empties the pending, blocked and suspended tables together; process 5 stays managed because
  // its assignment lives in the allocation engine.
  rt->clearState();
  EXPECT_TRUE(rt->pendingSnapshot().empty());
  EXPECT_TRUE(rt->blockedKeys().empty());
  EXPECT_TRUE(rt->suspendedKeys().empty());
  EXPECT_FALSE(rt->hasSuspended(11));
  EXPECT_EQ(rt->collectManagedPIDs(), (std::vector<int64_t>{5})) << "assignments are not part of the tables";
}

TEST_F(RuntimeTablesTest, ResolveProcessWithoutIdIsInvalid) {
  ServiceRequest request;
  request.requestId = "r1";
  request.command = ServiceCommand::ResolveProcess;
  // Called directly on the runtime, so the request id in the answer is set by resolveProcess and
  // not by the dispatcher.
  ServiceResponse answer = rt->resolveProcess(request);
  EXPECT_FALSE(answer.success);
  EXPECT_EQ(answer.requestId, "r1");
  EXPECT_EQ(answer.errorCode, "INVALID_PID");
  EXPECT_EQ(answer.message, "缺少进程 ID。");
  EXPECT_EQ(answer.snapshot, nullptr);
}

}  // namespace
}  // namespace zundra
