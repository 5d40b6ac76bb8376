// The snapshot the client sees, built from real parts: the allocation engine, the process
// tables, the configuration and the health record, at a fixed time.
#include "service/snapshot_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "core/allocation.h"
#include "service/configuration.h"
#include "service/detection_latency.h"
#include "service/managed_processes.h"
#include "service/proxy_host_link.h"
#include "service/proxy_host_supervisor.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

namespace zundra {
namespace {

// A fixed clock keeps times and latencies exact. A tick is 100 ns, so 10,000,000 ticks make a
// second.
const UtcTime kNow = UtcTime::fromTicks(638'700'000'000'000'000);

NodeRecord node(std::string id) {
  NodeRecord n;
  n.id = std::move(id);
  n.enabled = true;
  n.host = "127.0.0.1";
  n.port = 1080;
  return n;
}

ProcessSnapshot process(int64_t pid, int64_t ticks, std::string name = "HD-Player.exe", int64_t parent = 1) {
  return ProcessSnapshot{pid, parent, ticks, std::move(name), ""};
}

AssignmentSnapshot blockedRecord(int64_t pid, int64_t ticks) {
  AssignmentSnapshot b;
  b.process = {pid, ticks};
  b.parentProcessId = 1;
  b.processName = "MEmuHeadless.exe";
  b.state = "已阻断：没有可用节点，严格阻断本地 IP。";
  b.detectionLatencyMs = 42;
  return b;
}

// Members are built in declaration order, and each later one takes the earlier ones as arguments.
// The engine must come before the tables, and the builder must stay last.
class SnapshotBuilderTest : public ::testing::Test {
 protected:
  testing::TempDir data;
  std::shared_ptr<FileLogger> logger = testing::loggerIn(data.str());
  AllocationEngine engine;
  ManagedProcesses tables{engine};
  Configuration config;
  // The link and the builder get the same fixed clock, so updatedAt and the latencies can be
  // compared for equality.
  ProxyHostLink link{logger, ProxyHostSupervisor::Create(logger), config, [] { return kNow; }};
  SnapshotBuilder builder{engine, tables, config, link, [] { return kNow; }};
};

TEST_F(SnapshotBuilderTest, EmptySnapshotHasNullNodesAndNoAssignments) {
  link.setHealth(false, false, "等待 Quendari 启动监听。");
  ServiceSnapshot s = builder.snapshot();
  EXPECT_TRUE(s.assignments.empty());
  std::string json = encodeJson(s);
  // The two empty lists are encoded differently: no nodes gives null, no assignments gives an
  // empty array. A client that parses the JSON sees the difference.
  EXPECT_NE(json.find("\"nodes\":null"), std::string::npos) << json;
  EXPECT_NE(json.find("\"assignments\":[]"), std::string::npos) << json;
  EXPECT_EQ(s.health.message, "等待 Quendari 启动监听。");
  EXPECT_EQ(s.health.updatedAt, kNow);
}

TEST_F(SnapshotBuilderTest, OrdersByNodeIdBytesThenProcessIdAndShowsPendingEntries) {
  engine.Commit(process(7, 700), node("2"), 10);
  engine.Commit(process(5, 500), node("10"), 11);
  engine.Commit(process(3, 300), node("2"), 12);
  // One hour ahead: 3600 seconds of 10,000,000 ticks.
  const int64_t future = kNow.ticks() + 3600LL * 10'000'000;
  // The parent id 44 and the other name differ from the helper's defaults, so the row checked
  // below must come from this entry.
  tables.setPending({4, future}, pendingAssignment{process(4, future, "MuMuVMMHeadless.exe", 44), node("10")});
  tables.setBlocked({9, 900}, blockedRecord(9, 900));
  config.setNodes({node("2"), node("10")});
  ProfileSettings settings;
  settings.windowsPerNode = 3;
  config.setSettings(settings);

  ServiceSnapshot s = builder.snapshot();
  struct Row {
    std::string nodeId;
    int64_t pid;
  };
  std::vector<Row> got;
  for (const auto& a : s.assignments) got.push_back({a.nodeId, a.process.processId});
  // Node ids compare as text, so "10" comes before "2" and the blocked record without a node comes
  // first. Within a node the process id decides: 3 before 7, although 7 was committed first.
  const std::vector<Row> want{{"", 9}, {"10", 4}, {"10", 5}, {"2", 3}, {"2", 7}};
  // Must stop the test on a mismatch, since the loop indexes got by the size of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].nodeId, want[i].nodeId) << i;
    EXPECT_EQ(got[i].pid, want[i].pid) << i;
  }

  // Index 1 is process 4, the pending entry, sorted in among the committed rows.
  const AssignmentSnapshot& pendingRow = s.assignments[1];
  EXPECT_EQ(pendingRow.process, (ProcessIdentity{4, future}));
  EXPECT_EQ(pendingRow.parentProcessId, 44);
  EXPECT_EQ(pendingRow.processName, "MuMuVMMHeadless.exe");
  EXPECT_EQ(pendingRow.state, "等待代理核心恢复");
  EXPECT_EQ(pendingRow.bytesSent, 0);
  EXPECT_EQ(pendingRow.detectionLatencyMs, 0) << "created in the future";
  EXPECT_EQ(s.assignments[0], blockedRecord(9, 900)) << "blocked records are shown as stored";
  // Process 5 is committed but has seen no traffic yet, which gives it its own state text.
  EXPECT_EQ(s.assignments[2].state, "等待网络连接");
  EXPECT_EQ(s.nodes.size(), 2u);
  EXPECT_EQ(s.settings.windowsPerNode, 3);
}

TEST_F(SnapshotBuilderTest, PendingEntryShowsItsAgeAsDetectionLatency) {
  const int64_t created = kNow.ticks() - 15'000'000;  // 1.5 s before now
  tables.setPending({8, created}, pendingAssignment{process(8, created), node("1")});
  // 15,000,000 ticks divided by 10,000 ticks per millisecond is 1500.
  EXPECT_EQ(builder.snapshot().assignments.at(0).detectionLatencyMs, 1500);
}

TEST_F(SnapshotBuilderTest, AnUnchangedStateSharesOneSnapshotAndAChangeIsSeenAtOnce) {
  ServiceRequest request;
  request.requestId = "s1";
  link.setHealth(false, false, "代理核心启动中，请稍候。");
  ServiceResponse first = builder.answer(request);
  ServiceResponse second = builder.answer(request);
  ASSERT_NE(first.snapshot, nullptr);
  EXPECT_TRUE(first.success);
  EXPECT_EQ(first.requestId, "s1");
  // Compares the pointers, not the contents: with no change in between, both answers share one
  // object.
  EXPECT_EQ(first.snapshot, second.snapshot);
  link.setHealth(true, true, "服务和代理核心运行正常。");
  ServiceResponse third = builder.answer(request);
  // A health change alone must make the kept snapshot stale. The new state goes into a new object,
  // because earlier answers may still be holding the old one.
  EXPECT_NE(third.snapshot, first.snapshot);
  EXPECT_EQ(third.snapshot->health.message, "服务和代理核心运行正常。");
  EXPECT_EQ(first.snapshot->health.message, "代理核心启动中，请稍候。") << "an earlier answer stays as it was";
}

TEST(DetectionLatency, MillisecondsSinceCreationAndZeroWhenUnknownOrFuture) {
  const int64_t now = 638'700'000'000'000'000;
  struct Case {
    int64_t created;
    int64_t want;
  };
  // Ticks are cut down to whole milliseconds: 19,999 gives 1 and 9,999 gives 0. A creation time of
  // 0 or below means unknown; without that rule 0 would give 63,870,000,000,000 ms.
  const std::vector<Case> cases{
      {now - 15'000'000, 1500}, {now - 19'999, 1}, {now - 9'999, 0}, {now, 0},
      {now + 10'000'000, 0},    {0, 0},            {-5, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(detectionLatencyAt(c.created, now), c.want) << c.created;
}

}  // namespace
}  // namespace zundra
