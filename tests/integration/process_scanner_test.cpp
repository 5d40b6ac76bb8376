// The scanner over the machine's real process table.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "service/process_scanner.h"
#include "support/child_process.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"
#include "common/local_clock.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

struct RealScanner {
  testing::TempDir logs;
  std::vector<ProcessChange> events;
  ProcessScanner scanner{std::make_shared<FileLogger>([this] { return logs.str(); }, [] { return localNow(); }),
                         kProcessScanInterval,
                         [this](std::stop_token, const ProcessChange& c) { events.push_back(c); }};
  std::vector<ProcessChange> scan() {
    events.clear();
    scanner.scanOnce(std::stop_token{});
    return events;
  }
};

const ProcessChange* find(const std::vector<ProcessChange>& ev, int64_t pid) {
  auto it = std::find_if(ev.begin(), ev.end(), [&](const ProcessChange& c) { return c.process.processId == pid; });
  return it == ev.end() ? nullptr : &*it;
}

std::unique_ptr<ChildProcess> startSleeper() { return testing::startProcessHelper({"sleep"}); }

TEST(ProcessScannerOnTheMachine, ReportsRunningStartedAndEndedProcesses) {
  auto running = startSleeper();
  ASSERT_NE(running, nullptr);
  RealScanner s;

  auto first = s.scan();
  EXPECT_GT(first.size(), 2u);
  EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](const ProcessChange& c) { return c.started; }));
  EXPECT_NE(find(first, testing::currentProcessId()), nullptr);
  ASSERT_NE(find(first, running->pid()), nullptr);

  auto fresh = startSleeper();
  ASSERT_NE(fresh, nullptr);
  auto second = s.scan();
  const ProcessChange* started = find(second, fresh->pid());
  ASSERT_NE(started, nullptr);
  EXPECT_TRUE(started->started);
  EXPECT_EQ(started->process.processName, "zundra_process_helper");
  EXPECT_EQ(started->process.parentProcessId, testing::currentProcessId());
  EXPECT_EQ(find(second, running->pid()), nullptr) << "an unchanged process is not reported again";

  ProcessSnapshot last = started->process;
  fresh->kill();
  fresh->wait();
  auto third = s.scan();
  const ProcessChange* stopped = find(third, last.processId);
  ASSERT_NE(stopped, nullptr);
  EXPECT_FALSE(stopped->started);
  EXPECT_EQ(stopped->process, last) << "a stop carries the record of the previous scan";
}

}  // namespace
}  // namespace zundra
