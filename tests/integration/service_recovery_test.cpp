// The real service program guarding running games when its proxy host dies, with the real
// periods: the scripted proxy host as its child, the real pipe for what the client sees, and
// real processes named like emulators.

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "support/host_record.h"
#include "support/service_run.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;
using testing::countOccurrences;
using testing::eventually;
using testing::kGenerous;
using testing::node;
using testing::procState;
using testing::ServiceRun;
using testing::TempDir;

// A service with proxying on, two nodes of ten places each, and `count` games assigned.
class GuardedGames {
 public:
  explicit GuardedGames(ServiceRun::Environment env, size_t count) : run(std::move(env)) {
    if (!run.connected()) return;
    ProfileSettings settings;
    settings.windowsPerNode = 10;
    if (!run.saveSettings(settings).success || !run.saveNodes({node("1", 1080, "a"), node("2", 1081, "b")}).success ||
        !run.call(ServiceCommand::Activate).success) {
      return;
    }
    for (size_t i = 0; i < count; ++i) {
      auto game = run.startEmulator();
      if (!game) return;
      pids.push_back(game->pid());
      games.push_back(std::move(game));
    }
    ready = eventually([&] {
      std::set<int64_t> assigned;
      for (const AssignmentSnapshot& a : run.snapshot().assignments) assigned.insert(a.process.processId);
      for (int64_t pid : pids) {
        if (!assigned.contains(pid)) return false;
      }
      return true;
    });
  }
  bool allIn(char state) const {
    for (int64_t pid : pids) {
      if (procState(pid) != state) return false;
    }
    return true;
  }

  ServiceRun run;
  std::vector<std::unique_ptr<testing::ChildProcess>> games;
  std::vector<int64_t> pids;
  bool ready = false;
};

TEST(ServiceRecovery, AKilledProxyHostIsReplacedWithEveryAssignmentAndTheFrozenGamesRunOn) {
  TempDir control;
  GuardedGames g({{"FAKE_PROXY_HOST_MODE_FILE", control.file("mode")}, {"FAKE_PROXY_HOST_GATE", control.file("gate")}},
                 20);
  ASSERT_TRUE(g.ready) << g.run.log();
  ServiceRun& run = g.run;
  ASSERT_TRUE(eventually([&] { return run.snapshot().health.message == "运行正常。"; })) << "the health loop's word";
  const int64_t killed = run.hostPid();
  ASSERT_GT(killed, 0);
  const size_t launches = run.hostLaunches();

  // The next proxy host waits at a gate before it connects, so the frozen stage can be seen.
  testing::writeFile(control.file("mode"), "gated");
  ASSERT_EQ(::kill(static_cast<pid_t>(killed), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return g.allIn('T'); })) << run.log();
  HealthSnapshot during = run.snapshot().health;
  EXPECT_EQ(during.message, "代理核心恢复中，相关游戏已暂停。");
  EXPECT_FALSE(during.proxyHostHealthy);
  EXPECT_FALSE(during.driverReady);
  EXPECT_NE(run.log().find("[ERROR] 代理宿主异常退出，退出码="), std::string::npos) << run.log();
  EXPECT_EQ(run.snapshot().assignments.size(), 20u) << "the assignments stay while frozen";

  testing::writeFile(control.file("gate"), "");
  ASSERT_TRUE(eventually([&] { return g.allIn('S'); })) << run.log();
  // The recovered word lasts until the next health beat replaces it.
  bool sawRecovered = false;
  ASSERT_TRUE(eventually([&] {
    const HealthSnapshot h = run.snapshot().health;
    sawRecovered = sawRecovered || h.message == "代理核心已恢复，分配已重放。";
    return h.message == "运行正常。" && h.proxyHostHealthy && h.driverReady;
  }));
  EXPECT_TRUE(sawRecovered) << "shown between the replay and the next health beat";
  EXPECT_NE(run.hostPid(), killed);
  EXPECT_EQ(run.hostLaunches(), launches + 1) << "the first attempt succeeded";

  const auto replayed = run.hostRequests(launches + 1);
  auto policy = testing::onlyCommand(replayed, ProxyHostCommand::SetPolicy);
  ASSERT_FALSE(policy.empty());
  EXPECT_EQ(policy[0].targetProcessNames.size(), 23u);
  std::set<int64_t> added;
  for (const auto& r : testing::onlyCommand(replayed, ProxyHostCommand::AddAssignment)) added.insert(r.processId);
  EXPECT_EQ(added, std::set<int64_t>(g.pids.begin(), g.pids.end()));
  EXPECT_EQ(run.snapshot().assignments.size(), 20u);
  for (int64_t pid : g.pids) platform::KillTree(pid);
}

// The service is stopped while recovery waits between attempts: it ends, and so do the games
// it froze; none is left frozen.
TEST(ServiceRecovery, StoppingTheServiceDuringRecoveryLeavesNoGameFrozen) {
  TempDir control;
  GuardedGames g({{"FAKE_PROXY_HOST_MODE_FILE", control.file("mode")}}, 3);
  ASSERT_TRUE(g.ready) << g.run.log();
  testing::writeFile(control.file("mode"), "stderr-exit");
  ASSERT_EQ(::kill(static_cast<pid_t>(g.run.hostPid()), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return g.run.log().find("[WARN] 代理核心恢复尝试失败。") != std::string::npos; }))
      << g.run.log();
  EXPECT_TRUE(g.allIn('T'));
  g.run.stop();
  for (int64_t pid : g.pids) {
    EXPECT_TRUE(testing::endsWithin(pid)) << pid;
  }
  const std::string log = g.run.log();
  EXPECT_NE(log.find("[INFO] ZUNDRA2 服务已停止。"), std::string::npos) << log;
  EXPECT_EQ(countOccurrences(log, "[WARN] 代理核心恢复尝试失败。"), 1u) << "the stop came in the first pause";
}

// The counters the proxy host reports reach the client: the host answers its n-th traffic
// question with n * 1000 bytes sent, so the snapshot's figure tells which answer it carries.
// A snapshot taken after k questions were asked carries the answer to question k - 1 or later:
// what the host reported is shown within one beat, before the next question.
TEST(ServiceRecovery, TrafficCountersReachTheSnapshotBatchedOrPerProcess) {
  struct Case {
    const char* mode;
    ProxyHostCommand asked;
    size_t warnings;
  };
  for (const Case c : {Case{"normal", ProxyHostCommand::QueryTrafficBatch, 0},
                       Case{"no-batch", ProxyHostCommand::QueryTraffic, 1}}) {
    SCOPED_TRACE(c.mode);
    GuardedGames g({{"FAKE_PROXY_HOST_MODE", c.mode}}, 3);
    ASSERT_TRUE(g.ready) << g.run.log();
    ServiceRun& run = g.run;
    // Two whole passes asked: every game has had an answer.
    const size_t twoPasses = c.asked == ProxyHostCommand::QueryTrafficBatch ? 2 : 6;
    ASSERT_TRUE(eventually([&] { return testing::onlyCommand(run.hostRequests(), c.asked).size() >= twoPasses; }));
    for (int round = 0; round < 3; ++round) {
      const size_t askedBefore = testing::onlyCommand(run.hostRequests(), c.asked).size();
      const ServiceSnapshot shown = run.snapshot();
      for (const AssignmentSnapshot& a : shown.assignments) {
        // Per process, the questions before this one were asked about all three games.
        const int64_t floor = c.asked == ProxyHostCommand::QueryTrafficBatch
                                  ? static_cast<int64_t>(askedBefore) - 1
                                  : static_cast<int64_t>(askedBefore) - 3 - 2;
        EXPECT_GE(a.bytesSent / 1000, floor) << a.process.processId;
        EXPECT_EQ(a.bytesReceived, a.process.processId);
        EXPECT_EQ(a.state, "已代理") << a.process.processId;
      }
      std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(countOccurrences(run.log(), "[WARN] 代理核心不支持批量流量查询，已退回逐进程轮询。"), c.warnings);
    if (c.asked == ProxyHostCommand::QueryTraffic) {
      EXPECT_EQ(testing::onlyCommand(run.hostRequests(), ProxyHostCommand::QueryTrafficBatch).size(), 1u);
    }
    for (int64_t pid : g.pids) platform::KillTree(pid);
  }
}

}  // namespace
}  // namespace zundra
