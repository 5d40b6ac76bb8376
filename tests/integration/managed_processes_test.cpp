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
#include "support/pipe_dir.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::endsWithin;
using testing::eventually;
using testing::procState;

// A failed start is recorded here but doesn't end the test, and the null pointer is still
// returned. Callers therefore assert on the result before they use it.
std::unique_ptr<ChildProcess> startHelper(const std::vector<std::string>& args) {
  auto child = testing::startProcessHelper(args);
  EXPECT_NE(child, nullptr);
  return child;
}

// Takes a fresh list of all processes and picks one out. If the capture fails or the process isn't
// listed, the result still carries the pid, but its creation time is 0 and its names are empty.
ProcessSnapshot snapshotOf(int64_t pid) {
  auto m = platform::CaptureProcesses();
  if (!m.ok() || !m->contains(pid)) return ProcessSnapshot{pid, 0, 0, "", ""};
  return m->at(pid);
}

// Only the id and the enabled flag are set. That is enough for tests that record an assignment
// without opening a connection through the node.
NodeRecord node(std::string id) {
  NodeRecord n;
  n.id = std::move(id);
  n.enabled = true;
  return n;
}

class ManagedProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt = testing::runtimeIn(data.str());
    ASSERT_NE(rt, nullptr);
  }
  // Runs even when SetUp failed its assertion, so rt can be null here.
  void TearDown() override {
    if (rt) rt->Close();
  }
  // Joins the log files in whatever order the folder lists them, so callers search for a text and
  // don't rely on its position. With the error code, a missing Logs folder gives an empty string
  // instead of an exception.
  std::string logText() const {
    std::string all;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(data.path() / "Logs", ec)) {
      all += testing::readFile(f.path().string());
    }
    return all;
  }
  testing::TempDir data;
  testing::TempPipeDir pipes;
  // Declared last, so this reference is dropped before the two temporary folders are destroyed.
  std::shared_ptr<ServiceRuntime> rt;
};

TEST_F(ManagedProcessesTest, SuspendOrTerminateRecordsARunningProcessOnce) {
  auto child = startHelper({"sleep"});
  ASSERT_NE(child, nullptr);
  rt->processes().suspendOrTerminate(child->pid());
  rt->processes().suspendOrTerminate(child->pid());
  EXPECT_EQ(rt->processes().suspendedKeys(), (std::vector<int64_t>{child->pid()}));
  EXPECT_TRUE(eventually([&] { return procState(child->pid()) == 'T'; }));
  // Suspended once: a single resume lets it run again.
  ASSERT_TRUE(platform::ResumeProcess(child->pid()));
  EXPECT_TRUE(eventually([&] { return procState(child->pid()) != 'T'; }));
}

TEST_F(ManagedProcessesTest, SuspendOrTerminateOfAnEndedProcessRecordsNothing) {
  auto child = startHelper({"sleep"});
  ASSERT_NE(child, nullptr);
  // kill() without wait() leaves a zombie whose pid still exists, and wait() then removes it. The
  // two calls below cover both states, so the order of these steps matters.
  child->kill();
  ASSERT_TRUE(endsWithin(child->pid(), 20s));
  rt->processes().suspendOrTerminate(child->pid());  // ended, not yet reaped
  child->wait();
  rt->processes().suspendOrTerminate(child->pid());  // gone
  EXPECT_TRUE(rt->processes().suspendedKeys().empty());
  EXPECT_FALSE(rt->processes().hasSuspended(child->pid()));
}

TEST_F(ManagedProcessesTest, ResolveProcessNamesRunningProcessesOnly) {
  auto child = startHelper({"sleep"});
  ASSERT_NE(child, nullptr);
  ServiceRequest request;
  request.requestId = "resolve-1";
  request.command = ServiceCommand::ResolveProcess;
  request.processId = child->pid();
  ServiceResponse found = resolveProcess(request, platform::CaptureProcesses);
  EXPECT_TRUE(found.success);
  EXPECT_EQ(found.requestId, "resolve-1");
  EXPECT_EQ(found.message, "");
  EXPECT_EQ(found.snapshot, nullptr);
  EXPECT_EQ(found.value, "zundra_process_helper.exe");

  child->kill();
  // Reaping comes before the second lookup, because an unreaped child could still appear in the
  // process list.
  child->wait();
  ServiceResponse gone = resolveProcess(request, platform::CaptureProcesses);
  EXPECT_FALSE(gone.success);
  EXPECT_EQ(gone.errorCode, "PROCESS_NOT_FOUND");
  EXPECT_EQ(gone.message, "找不到指定进程。");
  EXPECT_FALSE(gone.value.has_value());
}

// Hands every change to the test; optionally holds the consumer until the runtime stops.
class ChangeSink : public ProcessChangeHandler {
 public:
  explicit ChangeSink(bool hold) : hold_(hold) {}
  void handleStarted(std::stop_token stop, const ProcessSnapshot& p) override { take(stop, true, p); }
  void handleStopped(std::stop_token stop, const ProcessSnapshot& p) override { take(stop, false, p); }
  // Roomy enough for a first scan that reports every process on the machine, since take() ignores
  // a rejected offer.
  BoundedQueue<ProcessChange> seen{100000};

 private:
  // Records the change before blocking, so the test can see it even when the consumer is held.
  // Nothing else can reach the temporary signal, so only a stop request ends that wait.
  void take(std::stop_token stop, bool started, const ProcessSnapshot& p) {
    (void)seen.offer(ProcessChange{started, p});
    if (hold_) OneShotSignal().wait(stop);
  }
  const bool hold_;
};

TEST_F(ManagedProcessesTest, StartFeedsTheScannersChangesToTheChangeHandling) {
  auto first = startHelper({"sleep"});
  auto second = startHelper({"sleep"});
  ASSERT_TRUE(first && second);
  auto sink = std::make_shared<ChangeSink>(false);
  // Set before Start, so that the first scan's changes already go to the sink.
  rt->changes().setHandler(sink);
  ASSERT_TRUE(rt->Start(std::stop_token()).ok());
  int seen = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // The scan also reports unrelated processes, so only starts of the two children count. Each pop
  // waits at most 100 ms, which keeps the deadline checked even when no changes arrive.
  while (seen < 2 && std::chrono::steady_clock::now() < deadline) {
    if (auto change = sink->seen.popFor(std::stop_token(), 100ms)) {
      int64_t pid = change->process.processId;
      if (change->started && (pid == first->pid() || pid == second->pid())) ++seen;
    }
  }
  EXPECT_EQ(seen, 2) << "the first scan reports the running children as started";
  rt->Stop();
}

TEST_F(ManagedProcessesTest, AFullChangeQueueHoldsTheScannerUntilTheRuntimeStops) {
  // The consumer takes one change and holds on to it; the scanner fills the gap and waits.
  rt->changes().setHandler(std::make_shared<ChangeSink>(true));
  std::stop_source filling;
  // Filled before Start, while nothing is consuming. Exactly the capacity is added, because one
  // more would wait for room with nobody to make it.
  for (size_t i = 0; i < kProcessChangeQueueCapacity; ++i) {
    ASSERT_TRUE(rt->changes().enqueueChange(ProcessChange{}, filling.get_token()));
  }
  ASSERT_TRUE(rt->Start(std::stop_token()).ok());
  EXPECT_TRUE(eventually([&] { return rt->changes().queued() == kProcessChangeQueueCapacity && rt->runningTasks() > 0; }));
  // The queue is at capacity from the outset, so the condition above can hold before the consumer
  // has taken anything. The pause gives the consumer time to take one change and the scanner time
  // to refill the gap.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rt->changes().queued(), kProcessChangeQueueCapacity);

  rt->Stop();  // the waiting scanner gives up on its change and ends
  EXPECT_EQ(rt->runningTasks(), 0u);
  // The first text is the log line for background tasks that missed their time limit. Its absence
  // shows that the scanner ended in time.
  EXPECT_EQ(logText().find("后台任务未能在时限内结束。"), std::string::npos);
  EXPECT_NE(logText().find("ZUNDRA2 服务已停止。"), std::string::npos);
}

TEST_F(ManagedProcessesTest, StopKillsEveryManagedTreeButLeavesMerelySuspendedProcesses) {
  auto assigned = startHelper({"sleep"});
  auto pendingTree = startHelper({"tree"});
  auto blockedChild = startHelper({"sleep"});
  auto suspendedOnly = startHelper({"sleep"});
  ASSERT_TRUE(assigned && pendingTree && blockedChild && suspendedOnly);
  // Waiting for this line ensures the tree has reported its three process ids before Stop has to
  // kill it.
  auto line = pendingTree->readLine();
  ASSERT_TRUE(line.has_value());
  std::istringstream ids(*line);
  int64_t a = 0, b = 0, c = 0;
  ids >> a >> b >> c;

  ASSERT_TRUE(rt->Start(std::stop_token()).ok());
  // Creates one process of each kind: committed to a node, pending, blocked, and suspended without
  // any assignment.
  rt->withGate([&] {
    rt->allocator().Commit(snapshotOf(assigned->pid()), node("1"), 0);
    ProcessSnapshot p = snapshotOf(pendingTree->pid());
    // The key pairs the pid with the creation time, so a later process that reuses the pid doesn't
    // match this record.
    rt->processes().setPending({p.processId, p.creationTimeUtcTicks}, pendingAssignment{p, node("2")});
    ProcessSnapshot q = snapshotOf(blockedChild->pid());
    AssignmentSnapshot record;
    record.process = {q.processId, q.creationTimeUtcTicks};
    record.state = "已阻断：找不到对应的模拟器编号节点。";
    rt->processes().setBlocked(record.process, record);
    rt->processes().suspendOrTerminate(suspendedOnly->pid());
  });
  // The committed, pending and blocked processes give one assignment each, 1 + 1 + 1 = 3. The
  // suspended one adds none, which is why Stop spares it.
  ASSERT_EQ(rt->snapshots().snapshot().assignments.size(), 3u);

  rt->Stop();
  for (int64_t pid : {assigned->pid(), pendingTree->pid(), a, b, c, blockedChild->pid()}) {
    EXPECT_TRUE(endsWithin(pid, 20s)) << pid;
  }
  EXPECT_TRUE(rt->snapshots().snapshot().assignments.empty());
  // Stop forgets the suspended process without resuming it, so the list is empty while the process
  // itself is still stopped.
  EXPECT_TRUE(rt->processes().suspendedKeys().empty());
  EXPECT_EQ(procState(suspendedOnly->pid()), 'T') << "only suspended: left as it is";
  // The runtime no longer tracks this process, so the test resumes it itself.
  platform::ResumeProcess(suspendedOnly->pid());
}

}  // namespace
}  // namespace zundra
