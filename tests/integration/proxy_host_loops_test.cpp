// The traffic and health loops against the real supervisor and the scripted proxy host over the
// real control pipe: what is asked, how often, and what the answers turn into.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "contracts/host_protocol.h"
#include "service/configuration.h"
#include "service/health_loop.h"
#include "service/proxy_host_link.h"
#include "service/proxy_host_supervisor.h"
#include "service/traffic_loop.h"
#include "support/eventually.h"
#include "support/host_record.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;
using testing::countOccurrences;
using testing::TempDir;

ProxyHostTimings fastTimings() {
  ProxyHostTimings t;
  t.loopPeriod = 20ms;
  t.healthRetryPause = 20ms;
  t.exchangeTimeout = 500ms;
  return t;
}

ProcessSnapshot processNumbered(int64_t pid) {
  ProcessSnapshot p;
  p.processId = pid;
  p.creationTimeUtcTicks = 1000 + pid;
  p.processName = "MuMuVMMHeadless.exe";
  return p;
}

class LoopsTest : public ::testing::Test {
 protected:
  LoopsTest() {
    env_.set("ZUNDRA2_DATA_DIR", data_.str())
        .set("ZUNDRA2_PIPE_DIR", pipes_.str())
        .set("ZUNDRA_NO_IPV6_TOGGLE", "1")
        .set("ZUNDRA2_PROXY_HOST", ZUNDRA_FAKE_PROXY_HOST)
        .set("FAKE_PROXY_HOST_RECORD", data_.file("host-requests.log"));
  }
  void TearDown() override { (void)supervisor_->Stop(std::stop_token()); }

  void startHost(const std::string& mode) {
    env_.set("FAKE_PROXY_HOST_MODE", mode);
    Status started = supervisor_->Start(std::stop_token());
    ASSERT_TRUE(started.ok()) << started.error().text();
  }
  void assign(int64_t count) {
    NodeRecord node;
    node.id = "1";
    for (int64_t pid = 1; pid <= count; ++pid) allocator_.Commit(processNumbered(pid), node, 0);
  }
  std::vector<ProxyHostRequest> asked(ProxyHostCommand command) const {
    return testing::onlyCommand(testing::readHostRequests(data_.file("host-requests.log")), command);
  }
  std::string log() const { return testing::readServiceLog(data_.str()); }

  TempDir data_, pipes_;
  testing::ScopedEnv env_;
  std::shared_ptr<FileLogger> logger_ = std::make_shared<FileLogger>();
  std::shared_ptr<ProxyHostSupervisor> supervisor_ = ProxyHostSupervisor::Create(logger_);
  AllocationEngine allocator_;
  TrafficLoop traffic_{logger_, allocator_, *supervisor_, fastTimings()};
};

TEST_F(LoopsTest, BatchesHoldAtMost1024IdsAndTheirCountersLandInTheAssignments) {
  startHost("normal");
  assign(2500);
  bool batchMode = true;
  traffic_.pass(std::stop_token(), batchMode);
  EXPECT_TRUE(batchMode);
  std::vector<ProxyHostRequest> batches = asked(ProxyHostCommand::QueryTrafficBatch);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].processIds.size(), 1024u);
  EXPECT_EQ(batches[1].processIds.size(), 1024u);
  EXPECT_EQ(batches[2].processIds.size(), 452u);
  std::vector<int64_t> order;
  for (const AssignmentSnapshot& a : allocator_.Assignments()) order.push_back(a.process.processId);
  EXPECT_EQ(std::vector<int64_t>(batches[0].processIds.begin(), batches[0].processIds.begin() + 3),
            std::vector<int64_t>(order.begin(), order.begin() + 3))
      << "in the engine's order";
  // The host answers the n-th traffic question with n * 1000 bytes sent.
  for (int64_t pid : {batches[0].processIds[5], batches[1].processIds[0], batches[2].processIds[451]}) {
    auto a = allocator_.FindByPID(pid);
    ASSERT_TRUE(a);
    const int64_t batch = pid == batches[0].processIds[5] ? 1 : pid == batches[1].processIds[0] ? 2 : 3;
    EXPECT_EQ(a->bytesSent, batch * 1000);
    EXPECT_EQ(a->bytesReceived, pid);
  }
  EXPECT_TRUE(asked(ProxyHostCommand::QueryTraffic).empty());
}

TEST_F(LoopsTest, AHostWithoutBatchesIsAskedPerProcessFromTheSamePassOnWithOneWarning) {
  startHost("no-batch");
  assign(3);
  bool batchMode = true;
  traffic_.pass(std::stop_token(), batchMode);
  EXPECT_FALSE(batchMode);
  EXPECT_EQ(asked(ProxyHostCommand::QueryTrafficBatch).size(), 1u);
  EXPECT_EQ(asked(ProxyHostCommand::QueryTraffic).size(), 3u) << "in the same pass";
  traffic_.pass(std::stop_token(), batchMode);
  EXPECT_EQ(asked(ProxyHostCommand::QueryTrafficBatch).size(), 1u) << "never again";
  EXPECT_EQ(asked(ProxyHostCommand::QueryTraffic).size(), 6u);
  EXPECT_EQ(countOccurrences(log(), "[WARN] 代理核心不支持批量流量查询，已退回逐进程轮询。\n"), 1u) << log();
  auto a = allocator_.FindByPID(2);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytesReceived, 2);
  EXPECT_GT(a->bytesSent, 0);
}

TEST_F(LoopsTest, NothingIsAskedWithoutAssignmentsOrWithoutAProxyHost) {
  bool batchMode = true;
  assign(2);
  traffic_.pass(std::stop_token(), batchMode);  // no proxy host yet: nothing, no log line
  EXPECT_EQ(log().find("读取流量失败"), std::string::npos);
  startHost("normal");
  allocator_.Remove(ProcessIdentity{1, 1001});
  allocator_.Remove(ProcessIdentity{2, 1002});
  traffic_.pass(std::stop_token(), batchMode);
  EXPECT_TRUE(asked(ProxyHostCommand::QueryTrafficBatch).empty());
}

// The loop runs on its beat until its token fires, and a silent proxy host costs one warning
// per failed pass, not one per process.
TEST_F(LoopsTest, TheLoopPollsOnItsBeatAndATransportFailureEndsThePass) {
  startHost("silent");
  assign(3);
  std::stop_source stop;
  std::jthread loop([&] { traffic_.trafficLoop(stop.get_token()); });
  ASSERT_TRUE(testing::eventually([&] { return log().find("[WARN] 读取流量失败。\n代理宿主响应超时。") != std::string::npos; }))
      << log();
  stop.request_stop();
  loop.join();
  EXPECT_EQ(asked(ProxyHostCommand::QueryTrafficBatch).size(), 1u) << "the host is invalidated after the first";
}

class HealthTest : public LoopsTest {
 protected:
  void SetUp() override {
    ProfileSettings s;
    s.isActive = true;
    configuration_.setSettings(s);
  }
  HealthSnapshot health() const { return link_.getHealth(); }

  Configuration configuration_;
  ProxyHostLink link_{logger_, supervisor_, configuration_, &UtcTime::now};
  std::atomic<int> recoveries_ = 0;
  HealthLoop loop_{logger_, configuration_, link_, [this] { ++recoveries_; }, fastTimings()};
};

TEST_F(HealthTest, TheAnswerIsShownAndOnlyALostProxyHostStartsRecovery) {
  struct Case {
    const char* name;
    const char* mode;  // nullptr: no proxy host
    bool active;
    bool healthy;
    bool ready;
    std::string message;
    int recoveries;
  };
  const Case cases[] = {
      {"well", "normal", true, true, true, "运行正常。", 0},
      {"driver not ready", "not-ready", true, false, false, "NetFilter 驱动未就绪", 0},
      {"inactive", "normal", false, false, false, "等待 Quendari 启动监听。", 0},
      {"no proxy host", nullptr, true, false, false, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)supervisor_->Stop(std::stop_token());
    if (c.mode != nullptr) startHost(c.mode);
    ProfileSettings s;
    s.isActive = c.active;
    configuration_.setSettings(s);
    link_.setHealth(false, false, "");
    recoveries_ = 0;
    loop_.pass(std::stop_token());
    EXPECT_EQ(health().proxyHostHealthy, c.healthy);
    EXPECT_EQ(health().driverReady, c.ready);
    EXPECT_EQ(health().message, c.message);
    EXPECT_EQ(recoveries_.load(), c.recoveries);
  }
  EXPECT_EQ(log().find("代理宿主心跳失败"), std::string::npos);
}

// A proxy host that stops answering (frozen here) misses the health exchange and its retry:
// one warning, the health says the heartbeat is gone, and recovery starts.
TEST_F(HealthTest, AFrozenProxyHostIsNoticedAndRecoveryStarts) {
  startHost("normal");
  const int64_t pid = testing::startedHostPid(log());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
  loop_.pass(std::stop_token());
  ::kill(static_cast<pid_t>(pid), SIGCONT);
  EXPECT_EQ(health().message, "代理核心心跳中断。");
  EXPECT_FALSE(health().proxyHostHealthy);
  EXPECT_EQ(recoveries_.load(), 1);
  EXPECT_EQ(countOccurrences(log(), "[WARN] 代理宿主心跳失败。\n代理宿主未运行。\n"), 1u) << log();
  EXPECT_FALSE(supervisor_->IsHealthy());
}

}  // namespace
}  // namespace zundra
