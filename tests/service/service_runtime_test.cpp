// The runtime's lifecycle, tracked tasks, change queue and the Shutdown command, with a real
// log in a private data directory.

#include "service/service_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/log_reader.h"
#include "support/temp_dir.h"
#include "support/service_runtime_probe.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;
using Probe = ServiceRuntimeProbe;

class ServiceRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("ZUNDRA2_DATA_DIR", data_.str()).set("ZUNDRA2_PIPE_DIR", pipes_.str()).set("ZUNDRA_NO_IPV6_TOGGLE", "1");
    auto created = NewServiceRuntime();
    ASSERT_TRUE(created.ok()) << created.error().text();
    runtime_ = *created;
  }
  void TearDown() override {
    if (runtime_) runtime_->Close();
  }

  std::string logText() const { return testing::readServiceLog(data_.str()); }
  size_t logCount(const std::string& text) const { return testing::countOccurrences(logText(), text); }

  testing::TempDir data_;
  testing::TempDir pipes_;
  testing::ScopedEnv env_;
  std::shared_ptr<ServiceRuntime> runtime_;
};

TEST_F(ServiceRuntimeTest, StartTwiceRunsOneSetOfTasksStopTwiceIsHarmlessAndStartAgainWorks) {
  ASSERT_TRUE(runtime_->Start(std::stop_token()).ok());
  const int64_t tasks = Probe::trackedTasks(*runtime_);
  EXPECT_GT(tasks, 0);
  ASSERT_TRUE(runtime_->Start(std::stop_token()).ok());
  EXPECT_EQ(Probe::trackedTasks(*runtime_), tasks);
  EXPECT_EQ(logCount("ZUNDRA2 服务正在启动。"), 1u);

  runtime_->Stop();
  EXPECT_EQ(Probe::trackedTasks(*runtime_), 0);
  runtime_->Stop();
  EXPECT_EQ(logCount("ZUNDRA2 服务已停止。"), 1u);

  // A stopped runtime starts again on a fresh token: the consumer drains the queue once more.
  ASSERT_TRUE(runtime_->Start(std::stop_token()).ok());
  EXPECT_EQ(Probe::trackedTasks(*runtime_), tasks);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(runtime_->enqueueChange(ProcessChange{true, ProcessSnapshot{}}));
  for (int i = 0; i < 500 && Probe::processChanges(*runtime_).size() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Probe::processChanges(*runtime_).size(), 0u);
  runtime_->Stop();
  EXPECT_EQ(logCount("ZUNDRA2 服务已停止。"), 2u);
}

TEST_F(ServiceRuntimeTest, AFullChangeQueueHoldsTheScannerUntilTheRuntimeStops) {
  ASSERT_TRUE(runtime_->Start(std::stop_token()).ok());
  auto& queue = Probe::processChanges(*runtime_);
  {
    // The consumer takes at most one change and then waits for the gate held here; the queue
    // is topped up (the scanner helps) until it stays full.
    std::lock_guard gate(Probe::operationGate(*runtime_));
    for (int round = 0; round < 100; ++round) {
      while (queue.offer(ProcessChange{true, ProcessSnapshot{}})) {
      }
      std::this_thread::sleep_for(100ms);
      if (queue.size() == kProcessChangeQueueCapacity) break;
    }
    ASSERT_EQ(queue.size(), kProcessChangeQueueCapacity);
    std::atomic<int> waiting{-1};
    std::thread scanner([&] { waiting = runtime_->enqueueChange(ProcessChange{}) ? 1 : 0; });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(waiting.load(), -1) << "the change went in although the queue was full";
    Probe::fireStopToken(*runtime_);
    scanner.join();
    EXPECT_EQ(waiting.load(), 0) << "the waiting change must be dropped once the runtime stops";
    EXPECT_EQ(queue.size(), kProcessChangeQueueCapacity);
  }
  runtime_->Stop();
}

TEST_F(ServiceRuntimeTest, TrackedTasksAreCountedUntilTheyEndEvenWhenTheyFail) {
  OneShotSignal release;
  runtime_->spawn([&](std::stop_token) { release.wait(); });
  runtime_->spawn([](std::stop_token) { throw std::runtime_error("boom"); });
  EXPECT_FALSE(runtime_->waitTasks(100ms));
  release.raise();
  EXPECT_TRUE(runtime_->waitTasks(10s));
  EXPECT_EQ(logCount("[ERROR] 后台任务发生未处理异常: boom"), 1u) << logText();
}

TEST_F(ServiceRuntimeTest, ShutdownCommandIsAnsweredOnlyWhenRemoteShutdownIsEnabled) {
  ServiceRequest request;
  request.version = 1;
  request.requestId = "r1";
  request.command = ServiceCommand::Shutdown;

  ServiceResponse refused = runtime_->shutdownService(std::stop_token(), request);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.errorCode, "SHUTDOWN_NOT_ALLOWED");
  EXPECT_EQ(refused.message, "系统服务模式下不接受界面关闭请求。");
  EXPECT_EQ(refused.requestId, "r1");
  EXPECT_FALSE(runtime_->ShutdownSignal().waitFor(300ms));

  runtime_->EnableRemoteShutdown();
  ServiceResponse accepted = runtime_->shutdownService(std::stop_token(), request);
  EXPECT_TRUE(accepted.success);
  EXPECT_EQ(accepted.errorCode, "");
  EXPECT_EQ(accepted.message, "服务正在退出。");
  EXPECT_EQ(accepted.snapshot, nullptr);
  EXPECT_EQ(accepted.version, 1);
  EXPECT_TRUE(runtime_->ShutdownSignal().waitFor(10s));
  EXPECT_EQ(logCount("[INFO] 收到界面的优雅退出请求。"), 1u);
}

}  // namespace
}  // namespace zundra
