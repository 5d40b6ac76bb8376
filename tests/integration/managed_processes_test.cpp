// The runtime's process operations against real child processes: suspension, process lookup,
// the scanner feeding the change queue, and Stop killing every managed tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <stop_token>
#include <thread>

#include "core/allocation.h"
#include "platform/process.h"
#include "service/service_runtime.h"
#include "support/child_process.h"
#include "support/process_probe.h"
#include "support/service_runtime_probe.h"
#include "support/temp_dir.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;
using Probe = ServiceRuntimeProbe;
using testing::ChildProcess;
using testing::endsWithin;
using testing::eventually;
using testing::procState;

std::unique_ptr<ChildProcess> startHelper(const std::vector<std::string>& args) {
  auto child = testing::startProcessHelper(args);
  EXPECT_NE(child, nullptr);
  return child;
}

ProcessSnapshot snapshotOf(int64_t pid) {
  auto m = platform::CaptureProcesses();
  if (!m.ok() || !m->contains(pid)) return ProcessSnapshot{pid, 0, 0, "", ""};
  return m->at(pid);
}

NodeRecord node(std::string id) {
  NodeRecord n;
  n.id = std::move(id);
  n.enabled = true;
  return n;
}

class ManagedProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("ZUNDRA2_DATA_DIR", data.str()).set("ZUNDRA2_PIPE_DIR", pipes.str()).set("ZUNDRA_NO_IPV6_TOGGLE", "1");
    auto created = NewServiceRuntime();
    ASSERT_TRUE(created.ok()) << created.error().text();
    rt = *created;
  }
  void TearDown() override {
    if (rt) rt->Close();
  }
  std::string logText() const {
    std::string all;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(data.path() / "Logs", ec)) {
      all += testing::readFile(f.path().string());
    }
    return all;
  }
  testing::TempDir data;
  testing::TempDir pipes;
  testing::ScopedEnv env;
  std::shared_ptr<ServiceRuntime> rt;
};

TEST_F(ManagedProcessesTest, SuspendOrTerminateRecordsARunningProcessOnce) {
  auto child = startHelper({"sleep"});
  ASSERT_NE(child, nullptr);
  rt->suspendOrTerminate(child->pid());
  rt->suspendOrTerminate(child->pid());
  EXPECT_EQ(rt->suspendedKeys(), (std::vector<int64_t>{child->pid()}));
  EXPECT_TRUE(eventually([&] { return procState(child->pid()) == 'T'; }));
  // Suspended once: a single resume lets it run again.
  ASSERT_TRUE(platform::ResumeProcess(child->pid()));
  EXPECT_TRUE(eventually([&] { return procState(child->pid()) != 'T'; }));
}

TEST_F(ManagedProcessesTest, SuspendOrTerminateOfAnEndedProcessRecordsNothing) {
  auto child = startHelper({"sleep"});
  ASSERT_NE(child, nullptr);
  child->kill();
  ASSERT_TRUE(endsWithin(child->pid(), 20s));
  rt->suspendOrTerminate(child->pid());  // ended, not yet reaped
  child->wait();
  rt->suspendOrTerminate(child->pid());  // gone
  EXPECT_TRUE(rt->suspendedKeys().empty());
  EXPECT_FALSE(rt->hasSuspended(child->pid()));
}

TEST_F(ManagedProcessesTest, ResolveProcessNamesRunningProcessesOnly) {
  auto child = startHelper({"sleep"});
  ASSERT_NE(child, nullptr);
  ServiceRequest request;
  request.requestId = "resolve-1";
  request.command = ServiceCommand::ResolveProcess;
  request.processId = child->pid();
  ServiceResponse found = rt->resolveProcess(request);
  EXPECT_TRUE(found.success);
  EXPECT_EQ(found.requestId, "resolve-1");
  EXPECT_EQ(found.message, "");
  EXPECT_EQ(found.snapshot, nullptr);
  EXPECT_EQ(found.value, "zundra_process_helper.exe");

  child->kill();
  child->wait();
  ServiceResponse gone = rt->resolveProcess(request);
  EXPECT_FALSE(gone.success);
  EXPECT_EQ(gone.errorCode, "PROCESS_NOT_FOUND");
  EXPECT_EQ(gone.message, "找不到指定进程。");
  EXPECT_FALSE(gone.value.has_value());
}

TEST_F(ManagedProcessesTest, StartFeedsTheChangeQueueFromTheScanner) {
  // Two children: the consumer takes one change before it waits for the held gate, and that
  // may be either of them.
  auto first = startHelper({"sleep"});
  auto second = startHelper({"sleep"});
  ASSERT_TRUE(first && second);
  std::unique_lock gate(Probe::operationGate(*rt));
  ASSERT_TRUE(rt->Start(std::stop_token()).ok());
  BoundedQueue<ProcessChange>& queue = Probe::processChanges(*rt);
  int seen = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (seen == 0 && std::chrono::steady_clock::now() < deadline) {
    if (auto change = queue.popFor(std::stop_token(), 100ms)) {
      int64_t pid = change->process.processId;
      if (change->started && (pid == first->pid() || pid == second->pid())) ++seen;
    }
  }
  EXPECT_GT(seen, 0) << "the first scan reports the running children as started";
  gate.unlock();
  rt->Stop();
}

TEST_F(ManagedProcessesTest, AFullChangeQueueHoldsTheScannerUntilTheRuntimeStops) {
  BoundedQueue<ProcessChange>& queue = Probe::processChanges(*rt);
  for (size_t i = 0; i < kProcessChangeQueueCapacity; ++i) ASSERT_TRUE(queue.offer(ProcessChange{}));
  std::unique_lock gate(Probe::operationGate(*rt));
  ASSERT_TRUE(rt->Start(std::stop_token()).ok());
  // The consumer takes one change and waits for the gate; the scanner fills the gap and waits.
  EXPECT_TRUE(eventually([&] { return queue.size() == kProcessChangeQueueCapacity && Probe::trackedTasks(*rt) > 0; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(queue.size(), kProcessChangeQueueCapacity);

  Probe::fireStopToken(*rt);  // the waiting scanner gives up on its change and ends
  gate.unlock();
  rt->Stop();
  EXPECT_EQ(Probe::trackedTasks(*rt), 0);
  EXPECT_EQ(logText().find("后台任务未能在时限内结束。"), std::string::npos);
  EXPECT_NE(logText().find("ZUNDRA2 服务已停止。"), std::string::npos);
}

TEST_F(ManagedProcessesTest, StopKillsEveryManagedTreeButLeavesMerelySuspendedProcesses) {
  auto assigned = startHelper({"sleep"});
  auto pendingTree = startHelper({"tree"});
  auto blockedChild = startHelper({"sleep"});
  auto suspendedOnly = startHelper({"sleep"});
  ASSERT_TRUE(assigned && pendingTree && blockedChild && suspendedOnly);
  auto line = pendingTree->readLine();
  ASSERT_TRUE(line.has_value());
  std::istringstream ids(*line);
  int64_t a = 0, b = 0, c = 0;
  ids >> a >> b >> c;

  ASSERT_TRUE(rt->Start(std::stop_token()).ok());
  rt->withGate([&] {
    Probe::allocator(*rt).Commit(snapshotOf(assigned->pid()), node("1"), 0);
    ProcessSnapshot p = snapshotOf(pendingTree->pid());
    rt->setPending({p.processId, p.creationTimeUtcTicks}, pendingAssignment{p, node("2")});
    ProcessSnapshot q = snapshotOf(blockedChild->pid());
    AssignmentSnapshot record;
    record.process = {q.processId, q.creationTimeUtcTicks};
    record.state = "已阻断：找不到对应的模拟器编号节点。";
    rt->setBlocked(record.process, record);
    rt->suspendOrTerminate(suspendedOnly->pid());
  });
  ASSERT_EQ(rt->snapshot().assignments.size(), 3u);

  rt->Stop();
  for (int64_t pid : {assigned->pid(), pendingTree->pid(), a, b, c, blockedChild->pid()}) {
    EXPECT_TRUE(endsWithin(pid, 20s)) << pid;
  }
  EXPECT_TRUE(rt->snapshot().assignments.empty());
  EXPECT_TRUE(rt->suspendedKeys().empty());
  EXPECT_EQ(procState(suspendedOnly->pid()), 'T') << "only suspended: left as it is";
  platform::ResumeProcess(suspendedOnly->pid());
}

}  // namespace
}  // namespace zundra
