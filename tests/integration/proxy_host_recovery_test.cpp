// Recovery of the proxy host inside a runtime built from its parts with short periods: the
// scripted proxy host as a real child over the real control pipe, real processes named like
// emulators, and what a user would see in the snapshot and the log at each stage.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/node_store.h"
#include "service/service_runtime.h"
#include "support/eventually.h"
#include "support/host_record.h"
#include "support/log_reader.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;
using testing::countOccurrences;
using testing::eventually;
using testing::procState;
using testing::TempDir;

constexpr const char* kEmulator = "MuMuVMMHeadless.exe";

ProxyHostTimings shortTimings(std::chrono::milliseconds cooldown) {
  ProxyHostTimings t;
  t.loopPeriod = 100ms;
  t.healthRetryPause = 100ms;
  t.attemptPauses = {100ms, 100ms, 100ms};
  t.cooldown = cooldown;
  t.exchangeTimeout = 1000ms;
  return t;
}

class RecoveryTest : public ::testing::Test {
 protected:
  RecoveryTest() {
    env_.set("ZUNDRA2_DATA_DIR", data_.str())
        .set("ZUNDRA2_PIPE_DIR", pipes_.str())
        .set("ZUNDRA_NO_IPV6_TOGGLE", "1")
        .set("ZUNDRA2_PROXY_HOST", ZUNDRA_FAKE_PROXY_HOST)
        .set("FAKE_PROXY_HOST_RECORD", record())
        .set("FAKE_PROXY_HOST_MODE_FILE", data_.file("mode"))
        .set("FAKE_PROXY_HOST_GATE", data_.file("gate"));
  }
  void TearDown() override {
    if (runtime_) runtime_->Close();
  }

  // An active runtime with one node for up to ten processes; the proxy host starts in `mode`.
  void build(const std::string& mode, ProxyHostTimings timings = shortTimings(60s)) {
    useMode(mode);
    ServiceRuntimeParts parts = testing::runtimePartsIn(data_.str());
    ASSERT_TRUE(parts.store);
    ProfileSettings settings;
    settings.windowsPerNode = 10;
    settings.isActive = true;
    ASSERT_TRUE(parts.store->SaveSettings(settings).ok());
    NodeRecord node;
    node.id = "1";
    node.enabled = true;
    node.host = "127.0.0.1";
    node.port = 1080;
    node.protocol = "socks5";
    node.password = "pw";
    ASSERT_TRUE(parts.store->SaveNodes({node}).ok());
    parts.timings = timings;
    auto made = NewServiceRuntime(std::move(parts));
    ASSERT_TRUE(made.ok()) << made.error().text();
    runtime_ = *made;
  }
  void useMode(const std::string& mode) { testing::writeFile(data_.file("mode"), mode); }
  // A sleeping game needs no handshake, and the service may freeze it before it could print.
  std::unique_ptr<testing::ChildProcess> startEmulator() {
    return testing::launchProcessHelperNamed(programs_.str(), kEmulator, {"sleep"});
  }
  std::optional<AssignmentSnapshot> assignmentOf(int64_t pid) { return runtime_->allocator().FindByPID(pid); }
  std::string message() { return runtime_->proxyHost().getHealth().message; }
  std::string log() const { return testing::readServiceLog(data_.str()); }
  std::string record() const { return data_.file("host-requests.log"); }
  size_t launches() const { return testing::countHostLaunches(record()); }

  TempDir data_, pipes_, programs_;
  testing::ScopedEnv env_;
  std::shared_ptr<ServiceRuntime> runtime_;
};

// A proxy host that stops answering is noticed by the health loop and replaced; its games are
// frozen meanwhile and run on with their nodes afterwards.
TEST_F(RecoveryTest, AHungProxyHostIsReplacedAndItsGamesResume) {
  build("normal");
  ASSERT_TRUE(runtime_->Start(std::stop_token()).ok());
  auto first = startEmulator();
  auto second = startEmulator();
  ASSERT_TRUE(first && second);
  const std::vector<int64_t> games = {first->pid(), second->pid()};
  ASSERT_TRUE(eventually([&] { return assignmentOf(games[0]) && assignmentOf(games[1]); })) << log();
  ASSERT_TRUE(eventually([&] { return message() == "运行正常。"; })) << message();

  const int64_t hung = testing::startedHostPid(log());
  ASSERT_GT(hung, 0);
  const size_t launchesBefore = launches();
  ASSERT_EQ(::kill(static_cast<pid_t>(hung), SIGSTOP), 0);

  // The old host, frozen, is given its grace period before it is killed: time enough to see
  // the frozen games and the health of this stage.
  ASSERT_TRUE(eventually([&] { return message() == "代理核心恢复中，相关游戏已暂停。"; })) << log();
  for (int64_t pid : games) EXPECT_TRUE(eventually([&] { return procState(pid) == 'T'; })) << pid;
  EXPECT_NE(log().find("[WARN] 代理宿主心跳失败。\n"), std::string::npos) << log();

  ASSERT_TRUE(eventually([&] { return testing::startedHostPid(log()) != hung; })) << log();
  ASSERT_TRUE(eventually([&] { return procState(games[0]) == 'S' && procState(games[1]) == 'S'; })) << log();
  EXPECT_TRUE(testing::endsWithin(hung)) << "the hung host is killed";
  EXPECT_TRUE(eventually([&] {
    const std::string m = message();
    return m == "代理核心已恢复，分配已重放。" || m == "运行正常。";
  })) << message();
  const auto replayed = testing::readHostRequests(record(), launchesBefore + 1);
  EXPECT_FALSE(testing::onlyCommand(replayed, ProxyHostCommand::SetPolicy).empty());
  std::set<int64_t> added;
  for (const auto& r : testing::onlyCommand(replayed, ProxyHostCommand::AddAssignment)) added.insert(r.processId);
  EXPECT_EQ(added, std::set<int64_t>(games.begin(), games.end()));
  for (int64_t pid : games) EXPECT_TRUE(assignmentOf(pid)) << "the assignment stays";
  EXPECT_EQ(runtime_->processes().suspendedKeys().size(), 0u);
}

// Three failed attempts, then a cool-down: the log and the health say so with its length, and
// no further start happens while it lasts, however many health beats pass.
TEST_F(RecoveryTest, AProxyHostThatNeverStartsGetsThreeAttemptsThenACooldown) {
  build("stderr-exit", shortTimings(60s));
  ASSERT_TRUE(runtime_->Start(std::stop_token()).ok());  // the first start fails: recovery
  ASSERT_TRUE(eventually([&] { return log().find("[ERROR] 代理核心连续恢复失败") != std::string::npos; })) << log();
  EXPECT_NE(log().find("[ERROR] 代理核心连续恢复失败（第 1 轮），已进入 1m0s 冷却期以避免反复重载内核驱动。\n"),
            std::string::npos)
      << log();
  EXPECT_EQ(message(), "代理核心恢复失败，已进入 1m0s 冷却；请检查驱动与日志。");
  EXPECT_EQ(countOccurrences(log(), "[WARN] 代理核心恢复尝试失败。\n等待代理宿主连接失败: "), 3u) << log();
  EXPECT_EQ(launches(), 4u) << "the start with the service and three attempts";
  EXPECT_EQ(runtime_->recovery().failedPasses(), 1);
  std::this_thread::sleep_for(3s);  // thirty health beats inside the cool-down
  EXPECT_EQ(launches(), 4u) << "no fourth attempt before the cool-down ends";
  EXPECT_EQ(countOccurrences(log(), "[WARN] 代理核心恢复尝试失败。"), 3u);
}

// After a short cool-down the next pass runs on the next health beat and counts on; once the
// proxy host can start again, a game that appeared meanwhile gets its node and runs, and the
// count is back to zero.
TEST_F(RecoveryTest, AfterTheCooldownTheNextPassRunsAndASuccessResetsTheCount) {
#if defined(__SANITIZE_THREAD__)
  // Its 300 ms cool-down and 100 ms beats race the scanner under ThreadSanitizer's slowdown; the
  // other recovery tests cover the same locking there.
  GTEST_SKIP() << "timing-bound under ThreadSanitizer";
#endif
  build("stderr-exit", shortTimings(300ms));
  ASSERT_TRUE(runtime_->Start(std::stop_token()).ok());
  ASSERT_TRUE(eventually([&] { return log().find("（第 2 轮），已进入 300ms 冷却期") != std::string::npos; })) << log();
  // Frozen as soon as it is seen, it may not get to print its id: not waited for.
  auto game = startEmulator();
  ASSERT_TRUE(game);
  ASSERT_TRUE(eventually([&] {
    for (const auto& [identity, entry] : runtime_->processes().pendingSnapshot()) {
      if (identity.processId == game->pid()) return true;
    }
    return false;
  })) << log();
  useMode("normal");
  ASSERT_TRUE(eventually([&] {
    auto a = assignmentOf(game->pid());
    return a && a->state == "恢复后已代理";
  })) << log();
  EXPECT_TRUE(eventually([&] { return procState(game->pid()) == 'S'; }));
  EXPECT_EQ(runtime_->recovery().failedPasses(), 0);
  EXPECT_TRUE(runtime_->processes().pendingSnapshot().empty());
  EXPECT_TRUE(testing::readHostRequests(record()).size() > 0);
  EXPECT_TRUE(testing::onlyCommand(testing::readHostRequests(record()), ProxyHostCommand::AddAssignment).size() >= 1u);
}

// A game seen while the proxy host was still starting with the service waits as pending, and
// is assigned once the proxy host is up.
TEST_F(RecoveryTest, AGameSeenWhileTheProxyHostStartsIsAssignedOnceItIsUp) {
  build("gated");
  std::jthread starting([&] { (void)runtime_->Start(std::stop_token()); });
  ASSERT_TRUE(eventually([&] { return launches() == 1; }));
  auto game = startEmulator();
  ASSERT_TRUE(game);
  ASSERT_TRUE(eventually([&] { return !runtime_->processes().pendingSnapshot().empty(); })) << log();
  EXPECT_NE(procState(game->pid()), 'T') << "not frozen while the host is starting";
  testing::writeFile(data_.file("gate"), "");
  starting.join();
  ASSERT_TRUE(eventually([&] {
    auto a = assignmentOf(game->pid());
    return a && a->state == "启动后已代理";
  })) << log();
  EXPECT_TRUE(runtime_->processes().pendingSnapshot().empty());
}

// Stopping while a pass waits between attempts ends it at once: the pass is over when Stop
// returns, and the frozen games are closed, none left frozen.
TEST_F(RecoveryTest, StopDuringRecoveryEndsItAndLeavesNothingFrozen) {
  ProxyHostTimings longPauses = shortTimings(60s);
  longPauses.attemptPauses = {30s, 30s, 30s};
  build("normal", longPauses);
  ASSERT_TRUE(runtime_->Start(std::stop_token()).ok());
  auto game = startEmulator();
  ASSERT_TRUE(game);
  ASSERT_TRUE(eventually([&] { return assignmentOf(game->pid()).has_value(); })) << log();
  useMode("stderr-exit");
  ASSERT_EQ(::kill(static_cast<pid_t>(testing::startedHostPid(log())), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return log().find("[WARN] 代理核心恢复尝试失败。") != std::string::npos; })) << log();
  EXPECT_EQ(procState(game->pid()), 'T');
  runtime_->Stop();
  EXPECT_TRUE(runtime_->recovery().waitIdle(0ms)) << "no pass runs after Stop";
  EXPECT_TRUE(testing::endsWithin(game->pid()));
  EXPECT_EQ(countOccurrences(log(), "[WARN] 代理核心恢复尝试失败。"), 1u) << "no attempt after the stop";
}

}  // namespace
}  // namespace zundra
