// Process change handling over real parts (configuration, allocation engine, process tables, a
// proxy host supervisor with no proxy host) and real child processes to suspend.
#include "service/change_handling.h"

#include <gtest/gtest.h>

#include "common/local_clock.h"
#include "service/proxy_host_supervisor.h"
#include "support/log_reader.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace zundra {
namespace {

using testing::procState;

// Enabled and complete with host and port, so the allocation engine has a node to give out. Tests
// that need an assignment pass this one, and its id "1" is what they look for in the pending
// record.
NodeRecord usableNode() {
  NodeRecord n;
  n.id = "1";
  n.enabled = true;
  n.host = "127.0.0.1";
  n.port = 1080;
  return n;
}

// Wires the real parts together. Declaration order matters here: the tables refer to the
// allocator, and the handling refers to the configuration, allocator, tables and supervisor, so
// each has to be built before its user and destroyed after it. The two callbacks that capture this
// also tie a Bed to its address.
struct Bed {
  testing::TempDir dir;
  std::shared_ptr<FileLogger> logger =
      std::make_shared<FileLogger>([this] { return dir.str(); }, [] { return localNow(); });
  Configuration configuration;
  AllocationEngine allocator;
  ManagedProcesses processes{allocator};
  std::shared_ptr<ProxyHostSupervisor> supervisor = ProxyHostSupervisor::Create(logger);  // never started
  int recoveries = 0;
  // The last argument is the recovery request. It only counts here, so a test can tell how often
  // the handling asked for recovery without one taking place.
  ProcessChangeHandling handling{logger, configuration, allocator, processes, *supervisor,
                                 std::make_shared<LatestProcesses>(), platform::CaptureProcesses,
                                 [this] { ++recoveries; }};

  // An empty node list leaves nothing to assign; together with blockLocalIp it forces the block
  // path, and a node without it forces the assignment path.
  explicit Bed(bool active, bool blockLocalIp = false, std::vector<NodeRecord> nodes = {}) {
    ProfileSettings settings;
    settings.windowsPerNode = 1;
    settings.isActive = active;
    settings.blockLocalIp = blockLocalIp;
    configuration.setSettings(settings);
    configuration.setNodes(std::move(nodes));
  }
  // Reads every file in the directory, because a test that runs across midnight writes to two of
  // them.
  std::string log() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) all += testing::readFile(entry.path());
    return all;
  }
};

// The creation time is fixed at 5, so a start and a stop built from the same pid carry the same
// identity {pid, 5}, which is the key of the pending and blocked tables.
ProcessSnapshot processOf(int64_t pid, std::string name) {
  return ProcessSnapshot{pid, testing::currentProcessId(), 5, std::move(name), ""};
}

TEST(ChangeHandling, OnStandbyAStartMeansNothing) {
  // Blocking is on and a usable node exists, so an active handling would leave a trace in at least
  // one place checked below. Only the standby flag keeps everything empty.
  Bed bed(false, true, {usableNode()});
  bed.handling.handleStarted(std::stop_token(), processOf(4242, "MuMuVMMHeadless.exe"));
  EXPECT_EQ(bed.log(), "");
  EXPECT_TRUE(bed.allocator.Assignments().empty());
  EXPECT_TRUE(bed.processes.blockedKeys().empty());
  EXPECT_TRUE(bed.processes.pendingSnapshot().empty());
}

TEST(ChangeHandling, OnlyIgnoredEmulatorLookalikesAreLogged) {
  Bed bed(true);
  // Neither name is a target. The first resembles an emulator and earns a line saying it is
  // ignored; the second is left out of the log so that ordinary programs don't flood it.
  bed.handling.handleStarted(std::stop_token(), processOf(4243, "GamePlayer.exe"));
  bed.handling.handleStarted(std::stop_token(), processOf(4244, "chrome.exe"));
  const std::string log = bed.log();
  EXPECT_NE(log.find("[INFO] 忽略 PID=4243 (GamePlayer.exe)："), std::string::npos) << log;
  EXPECT_EQ(log.find("PID=4244"), std::string::npos) << log;  // a bare number could be in a time stamp
}

TEST(ChangeHandling, ABlockedTargetIsFrozenWhileTheProxyHostIsDownAndForgottenAtItsExit) {
  Bed bed(true, true);  // no nodes, local-IP blocking on
  auto child = testing::startProcessHelper({"sleep"});
  ASSERT_NE(child, nullptr);
  const ProcessSnapshot target = processOf(child->pid(), "MuMuVMMHeadless.exe");
  bed.handling.handleStarted(std::stop_token(), target);
  const ProcessIdentity identity{target.processId, target.creationTimeUtcTicks};
  // Stops the test on failure, since the next line indexes the first blocked record.
  ASSERT_TRUE(bed.processes.hasBlocked(identity));
  EXPECT_TRUE(bed.processes.blockedValues()[0].state.starts_with("已阻断："));
  EXPECT_TRUE(bed.processes.hasSuspended(target.processId));
  // Suspension takes effect a moment after the request, so the state is polled. 'T' is the state
  // Linux gives a stopped process.
  EXPECT_TRUE(testing::eventually([&] { return procState(target.processId) == 'T'; }));
  EXPECT_NE(bed.log().find("[WARN] 阻断 PID=" + std::to_string(target.processId) + "："), std::string::npos);

  // Only the report says that the process ended; the helper still exists. Both the blocked record
  // and the suspended id must go, or a later process with the same id would be taken for a frozen
  // one.
  bed.handling.handleStopped(std::stop_token(), target);
  EXPECT_FALSE(bed.processes.hasBlocked(identity));
  EXPECT_FALSE(bed.processes.hasSuspended(target.processId));
  child->kill();
}

TEST(ChangeHandling, AnAssignmentTheProxyHostCannotTakeWaitsPendingWithTheProcessFrozen) {
  // The node makes an assignment possible and blocking is off, so the one obstacle is the
  // supervisor that was never started. The process must then wait frozen instead of running on
  // without its proxy.
  Bed bed(true, false, {usableNode()});
  auto child = testing::startProcessHelper({"sleep"});
  ASSERT_NE(child, nullptr);
  const ProcessSnapshot target = processOf(child->pid(), "MuMuVMMHeadless.exe");
  const ProcessIdentity identity{target.processId, target.creationTimeUtcTicks};
  bed.handling.handleStarted(std::stop_token(), target);
  EXPECT_TRUE(bed.processes.hasPending(identity));
  EXPECT_EQ(bed.processes.pendingSnapshot()[identity].node.id, "1");
  EXPECT_TRUE(testing::eventually([&] { return procState(target.processId) == 'T'; }));
  // The failed hand-over asks for recovery once. The repeated start below must not raise this
  // count.
  EXPECT_EQ(bed.recoveries, 1);
  const std::string warned = "[WARN] PID=" + std::to_string(target.processId) + " 分配失败，已暂停等待恢复。\n";
  // The line is counted and not just searched for, so that the same check after the second start
  // proves no second warning was written.
  EXPECT_EQ(testing::countOccurrences(bed.log(), warned), 1u) << bed.log();

  // Reported again (a restarted scan): a pending process is not decided again.
  bed.handling.handleStarted(std::stop_token(), target);
  EXPECT_EQ(testing::countOccurrences(bed.log(), warned), 1u);
  EXPECT_EQ(bed.recoveries, 1);

  // An exit also clears a pending entry, so a later recovery has no dead process to assign.
  bed.handling.handleStopped(std::stop_token(), target);
  EXPECT_FALSE(bed.processes.hasPending(identity));
  EXPECT_FALSE(bed.processes.hasSuspended(target.processId));
  child->kill();
}

}  // namespace
}  // namespace zundra
