// The runtime's lifecycle, tracked tasks and the Shutdown command, with a real log in a private
// data directory.

#include "service/service_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/log_reader.h"
#include "support/pipe_dir.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;

class ServiceRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = testing::runtimeIn(data_.str());
    // A failed assertion here skips the test body but not TearDown, hence the null check there.
    // That check also covers the test that drops the runtime itself.
    ASSERT_NE(runtime_, nullptr);
  }
  void TearDown() override {
    if (runtime_) runtime_->Close();
  }

  std::string logText() const { return testing::readServiceLog(data_.str()); }
  size_t logCount(const std::string& text) const { return testing::countOccurrences(logText(), text); }

  testing::TempDir data_;
  testing::TempPipeDir pipes_;
  std::shared_ptr<ServiceRuntime> runtime_;
};

TEST_F(ServiceRuntimeTest, StartTwiceRunsOneSetOfTasksStopTwiceIsHarmlessAndStartAgainWorks) {
  // A default stop_token can never request a stop, so in this test only Stop ends the tasks.
  ASSERT_TRUE(runtime_->Start(std::stop_token()).ok());
  const size_t tasks = runtime_->runningTasks();
  EXPECT_GT(tasks, 0u);
  // The second Start reports success but adds no task and no log line.
  ASSERT_TRUE(runtime_->Start(std::stop_token()).ok());
  EXPECT_EQ(runtime_->runningTasks(), tasks);
  EXPECT_EQ(logCount("ZUNDRA2 服务正在启动。"), 1u);
  EXPECT_EQ(runtime_->proxyHost().getHealth().message, "等待 Quendari 启动监听。");

  runtime_->Stop();
  // Read without polling: Stop returns only after the tasks have ended.
  EXPECT_EQ(runtime_->runningTasks(), 0u);
  EXPECT_TRUE(runtime_->stopCtx().stop_requested());
  runtime_->Stop();
  EXPECT_EQ(logCount("ZUNDRA2 服务已停止。"), 1u);

  // A stopped runtime starts again on a fresh token: the consumer drains the queue once more.
  ASSERT_TRUE(runtime_->Start(std::stop_token()).ok());
  // A stop request cannot be taken back, so Start has to replace the stop source; the old token
  // would end the new tasks at once.
  EXPECT_FALSE(runtime_->stopCtx().stop_requested());
  EXPECT_EQ(runtime_->runningTasks(), tasks);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(runtime_->changes().enqueueChange(ProcessChange{true, ProcessSnapshot{}}, runtime_->stopCtx()));
  }
  // The consumer runs on its own thread, so the queue is polled for up to 500 times 10 ms, about 5
  // seconds, before the check.
  for (int i = 0; i < 500 && runtime_->changes().queued() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runtime_->changes().queued(), 0u);
  runtime_->Stop();
  // Three Stop calls but two lines: the call on an already stopped runtime logs nothing.
  EXPECT_EQ(logCount("ZUNDRA2 服务已停止。"), 2u);
}

TEST_F(ServiceRuntimeTest, TrackedTasksAreCountedUntilTheyEndEvenWhenTheyFail) {
  OneShotSignal release;
  // The task holds release by reference, so it must end before this function returns; the
  // successful 10 s wait below makes sure of that.
  runtime_->spawn([&](std::stop_token) { release.wait(); });
  runtime_->spawn([](std::stop_token) { throw std::runtime_error("boom"); });
  // The first task still blocks, so the wait runs out, whether or not the failing task has already
  // ended.
  EXPECT_FALSE(runtime_->waitTasks(100ms));
  release.raise();
  EXPECT_TRUE(runtime_->waitTasks(10s));
  // The exception is caught and logged inside the task. If it escaped the thread, the whole
  // process would terminate.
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
  // Waits a while instead of checking once, so a signal raised with a delay would be noticed too.
  EXPECT_FALSE(runtime_->ShutdownSignal().waitFor(300ms));

  runtime_->EnableRemoteShutdown();
  ServiceResponse accepted = runtime_->shutdownService(std::stop_token(), request);
  EXPECT_TRUE(accepted.success);
  EXPECT_EQ(accepted.errorCode, "");
  EXPECT_EQ(accepted.message, "服务正在退出。");
  EXPECT_EQ(accepted.snapshot, nullptr);
  EXPECT_EQ(accepted.version, 1);
  // The signal may come after the answer, so the test waits for it rather than expecting it at
  // once.
  EXPECT_TRUE(runtime_->ShutdownSignal().waitFor(10s));
  EXPECT_EQ(logCount("[INFO] 收到界面的优雅退出请求。"), 1u);
}

TEST_F(ServiceRuntimeTest, ARuntimeDroppedRightAfterAShutdownAnswerEndsItsDelayedTask) {
  runtime_->EnableRemoteShutdown();
  ServiceRequest request;
  request.requestId = "bye";
  request.command = ServiceCommand::Shutdown;
  // Goes through handleRequest, so choosing the handler by command is covered as well as the
  // shutdown itself.
  EXPECT_TRUE(runtime_->handleRequest({}, request).success);
  const auto before = std::chrono::steady_clock::now();
  runtime_->Close();
  runtime_.reset();  // joins the delayed task, which ends early on the runtime's end
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace
}  // namespace zundra
