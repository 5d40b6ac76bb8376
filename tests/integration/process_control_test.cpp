// The process facility against real child processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "platform/process.h"
#include "platform/process_tree.h"
#include "support/child_process.h"
#include "support/process_probe.h"

namespace zundra::platform {
namespace {

using testing::ChildProcess;
using testing::endsWithin;
using testing::eventually;
using testing::procState;
using namespace std::chrono_literals;

const std::string kHelper = ZUNDRA_PROCESS_HELPER;

std::unique_ptr<ChildProcess> startHelper(const std::vector<std::string>& args, const std::string& argv0 = {}) {
  auto child = testing::startProcessHelper(args, argv0);
  EXPECT_NE(child, nullptr);
  return child;
}

ProcessMap capture() {
  auto m = CaptureProcesses();
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().text());
  return m.ok() ? *m : ProcessMap{};
}

TEST(CaptureProcesses, ListsChildrenWithParentTimeNameAndCommandLine) {
  int64_t before = UtcTime::now().ticks();
  auto child = startHelper({"sleep", "two words"});
  ASSERT_NE(child, nullptr);
  int64_t after = UtcTime::now().ticks();

  ProcessMap m = capture();
  EXPECT_FALSE(m.contains(0));
  ASSERT_TRUE(m.contains(child->pid()));
  const ProcessSnapshot& s = m[child->pid()];
  EXPECT_EQ(s.processId, child->pid());
  EXPECT_EQ(s.parentProcessId, testing::currentProcessId());
  EXPECT_EQ(s.processName, "zundra_process_helper");
  EXPECT_EQ(s.commandLine, kHelper + " sleep two words");
  // Start times have clock-tick resolution; allow generous slack either side.
  EXPECT_GT(s.creationTimeUtcTicks, before - 20'000'000);
  EXPECT_LT(s.creationTimeUtcTicks, after + 20'000'000);
  for (const auto& [pid, p] : m) ASSERT_EQ(pid, p.processId);

  // A second snapshot reports the same identity.
  EXPECT_EQ(capture()[child->pid()], s);
}

TEST(CaptureProcesses, NamesFollowArgvZeroForWindowsProgramsElseTheExecutable) {
  struct Case {
    std::string argv0;
    std::string want;
  };
  const std::vector<Case> cases{
      {"C:\\Program Files\\Emu\\HD-Player.exe", "HD-Player.exe"},
      {"/opt/emu/MEmuHeadless.EXE", "MEmuHeadless.EXE"},
      {"plain-launcher", "zundra_process_helper"},
  };
  for (const Case& c : cases) {
    auto child = startHelper({"sleep"}, c.argv0);
    ASSERT_NE(child, nullptr);
    ProcessMap m = capture();
    ASSERT_TRUE(m.contains(child->pid()));
    EXPECT_EQ(m[child->pid()].processName, c.want) << c.argv0;
    EXPECT_EQ(m[child->pid()].commandLine, c.argv0 + " sleep");
  }
}

TEST(CaptureProcesses, KernelThreadsAreListedWithoutCommandLine) {
  ProcessMap m = capture();
  bool found = false;
  for (const auto& [pid, p] : m) {
    if (p.parentProcessId == 2 || pid == 2) {  // kthreadd and its threads have no arguments
      EXPECT_EQ(p.commandLine, "") << p.processName;
      EXPECT_FALSE(p.processName.empty());
      found = true;
    }
  }
  if (!found) GTEST_SKIP() << "no kernel threads visible in this process namespace";
}

TEST(CaptureProcesses, EndedProcessesAreGoneBeforeBeingReaped) {
  auto child = startHelper({"sleep"});
  ASSERT_NE(child, nullptr);
  child->kill();
  ASSERT_TRUE(endsWithin(child->pid(), 20s));
  // Not reaped yet: the kernel still lists it, the snapshot must not.
  EXPECT_FALSE(capture().contains(child->pid()));
  EXPECT_FALSE(SuspendProcess(child->pid()));
  EXPECT_FALSE(ResumeProcess(child->pid()));
}

TEST(CaptureProcesses, ProgramReplacedUnderTheSameIdIsANewProcess) {
  // Running the helper through a link of another name changes the kernel's short name.
  auto dir = std::filesystem::temp_directory_path() / ("zundra-exec-" + std::to_string(testing::currentProcessId()));
  std::filesystem::create_directories(dir);
  auto link = dir / "zundra-renamed";
  std::filesystem::remove(link);
  std::filesystem::create_symlink(kHelper, link);

  auto child = startHelper({"exec-on-line", link.string(), "Renamed.exe", "sleep"});
  ASSERT_NE(child, nullptr);
  ProcessSnapshot before = capture()[child->pid()];
  EXPECT_EQ(before.processName, "zundra_process_helper");

  ASSERT_TRUE(child->writeLine("go"));
  EXPECT_EQ(child->readLine(), std::to_string(child->pid()));
  ProcessSnapshot after = capture()[child->pid()];
  EXPECT_EQ(after.processName, "Renamed.exe");
  EXPECT_EQ(after.commandLine, "Renamed.exe sleep");
  EXPECT_EQ(after.creationTimeUtcTicks, before.creationTimeUtcTicks + 1);
  EXPECT_EQ(capture()[child->pid()], after);
  std::filesystem::remove_all(dir);
}

TEST(CaptureProcesses, ARenamedProcessKeepsItsIdentityEvenWithANameThatMimicsTheStatLine) {
  auto child = startHelper({"rename-on-line", ") Z 1 1 1 1 ("});
  ASSERT_NE(child, nullptr);
  ProcessSnapshot before = capture()[child->pid()];
  ASSERT_TRUE(child->writeLine("go"));
  ASSERT_EQ(child->readLine(), "renamed");
  ProcessMap after = capture();
  ASSERT_TRUE(after.contains(child->pid()));
  EXPECT_EQ(after[child->pid()], before) << "same parent, creation time, name and command line";
}

TEST(CaptureProcesses, AReusedIdIsANewProcessEvenForLongLivedOnes) {
  auto first = startHelper({"sleep"});
  ASSERT_NE(first, nullptr);
  const int64_t pid = first->pid();
  // Old enough that snapshots trust what they remember about it instead of looking again.
  std::this_thread::sleep_for(6s);
  ProcessSnapshot old = capture()[pid];
  ASSERT_EQ(capture()[pid], old);

  first->kill();
  first->wait();
  std::this_thread::sleep_for(50ms);  // start times have 10 ms resolution
  auto second = ChildProcess::startWithId(pid, kHelper, {"sleep", "again"});
  if (second == nullptr) GTEST_SKIP() << "choosing a process id needs root";
  ASSERT_EQ(second->readLine(), std::to_string(pid));
  ProcessSnapshot now = capture()[pid];
  EXPECT_GT(now.creationTimeUtcTicks, old.creationTimeUtcTicks);
  EXPECT_EQ(now.commandLine, kHelper + " sleep again");
}

TEST(SuspendProcess, StopsAndResumes) {
  auto child = startHelper({"sleep"});
  ASSERT_NE(child, nullptr);
  EXPECT_TRUE(ResumeProcess(child->pid())) << "resuming a running process is accepted";
  ASSERT_TRUE(SuspendProcess(child->pid()));
  EXPECT_TRUE(eventually([&] { return procState(child->pid()) == 'T'; }));
  ASSERT_TRUE(ResumeProcess(child->pid()));
  EXPECT_TRUE(eventually([&] { return procState(child->pid()) != 'T'; }));
  for (int64_t bad : {int64_t{0}, int64_t{-1}, int64_t{1} << 40}) {
    EXPECT_FALSE(SuspendProcess(bad)) << bad;
    EXPECT_FALSE(ResumeProcess(bad)) << bad;
  }
}

TEST(KillTree, KillsDeepestFirstAndTheRootLast) {
  auto root = startHelper({"tree"});
  ASSERT_NE(root, nullptr);
  auto line = root->readLine();
  ASSERT_TRUE(line.has_value());
  std::istringstream ids(*line);
  int64_t a = 0, b = 0, c = 0;
  ids >> a >> b >> c;
  ASSERT_GT(c, 0);

  std::vector<ParentLink> links;
  for (const auto& [pid, p] : capture()) links.push_back({pid, p.parentProcessId});
  // Listing order decides sibling order. The kernel lists ids ascending, so A precedes B
  // unless the id counter wrapped between the two forks.
  std::sort(links.begin(), links.end(), [](const ParentLink& x, const ParentLink& y) { return x.processId < y.processId; });
  if (a < b) {
    EXPECT_EQ(KillOrder(root->pid(), links), (std::vector<int64_t>{c, b, a, root->pid()}));
  }

  KillTree(root->pid());
  for (int64_t pid : {root->pid(), a, b, c}) EXPECT_TRUE(endsWithin(pid, 20s)) << pid;
  EXPECT_EQ(root->wait(), -9);
}

TEST(KillTree, IgnoresIdsBelowOne) {
  auto child = startHelper({"sleep"});
  ASSERT_NE(child, nullptr);
  for (int64_t bad : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
    KillTree(bad);
    WaitForProcessExit(bad);  // returns at once
    EXPECT_TRUE(WaitForProcessExit(bad, std::stop_token{}));
  }
  EXPECT_TRUE(capture().contains(child->pid()));
}

TEST(WaitForProcessExit, ReturnsWhenTheProcessEndsOrTheStopFires) {
  auto child = startHelper({"sleep"});
  ASSERT_NE(child, nullptr);

  std::stop_source stop;
  std::jthread canceled([&] { EXPECT_FALSE(WaitForProcessExit(child->pid(), stop.get_token())); });
  stop.request_stop();
  canceled.join();

  std::jthread waiter([&] { WaitForProcessExit(child->pid()); });
  std::this_thread::sleep_for(50ms);
  child->kill();
  waiter.join();  // would hang if the wait missed the exit
  child->wait();
  // Gone entirely: returns at once.
  WaitForProcessExit(child->pid());
}

}  // namespace
}  // namespace zundra::platform
