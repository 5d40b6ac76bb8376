// The task helper: failures reported, the bound on running tasks, waits with a limit, a fresh
// token after a stop, and every thread joined by the end.
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/sync.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;

// Collects the texts a group reports from its task threads. The callback keeps a pointer to this
// object, so the object must be declared before the group and outlive it.
struct Failures {
  std::mutex mu;
  std::vector<std::string> texts;
  TaskGroup::FailureReport report() {
    return [this](const std::string& text) {
      std::lock_guard lock(mu);
      texts.push_back(text);
    };
  }
};

TEST(TaskGroup, ReportsWhatEscapesATaskAndCountsItUntilItEnds) {
  Failures failures;
  TaskGroup group(failures.report());
  OneShotSignal release;
  ASSERT_TRUE(group.spawn([&](std::stop_token) { release.wait(); }).ok());
  ASSERT_TRUE(group.spawn([](std::stop_token) { throw std::runtime_error("boom"); }).ok());
  // The first task is still blocked on release, so this wait must run out. It also gives the
  // throwing task time to end, which leaves one running.
  EXPECT_FALSE(group.waitFor(100ms));
  EXPECT_EQ(group.running(), 1u);
  release.raise();
  EXPECT_TRUE(group.waitFor(10s));
  EXPECT_EQ(group.running(), 0u);
  // Reading texts without mu relies on the failure being reported before its task stops counting
  // as running.
  EXPECT_EQ(failures.texts, std::vector<std::string>{"boom"});
}

TEST(TaskGroup, RefusesTasksBeyondItsBoundAndTakesMoreOnceOneEnds) {
  Failures failures;
  TaskGroup group(failures.report(), 2);
  OneShotSignal release;
  std::atomic<int> ran{0};
  auto holding = [&](std::stop_token) {
    ++ran;
    release.wait();
  };
  ASSERT_TRUE(group.spawn(holding).ok());
  ASSERT_TRUE(group.spawn(holding).ok());
  // Two tasks hold both places, so the third is turned away at once instead of being queued. It
  // must never run: ran ends at 3, from the first two and the one spawned after the release.
  Status refused = group.spawn(holding);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(ErrorKind::Refused));
  release.raise();
  ASSERT_TRUE(group.waitFor(10s));
  // The signal stays raised, so this task passes its wait without another raise.
  EXPECT_TRUE(group.spawn(holding).ok());
  ASSERT_TRUE(group.waitFor(10s));
  EXPECT_EQ(ran.load(), 3);
  EXPECT_TRUE(failures.texts.empty()) << "a refusal is the caller's to report";
}

TEST(TaskGroup, StopReachesRunningTasksAndARenewedTokenServesTheNextOnes) {
  TaskGroup group(nullptr);
  // Nobody else can raise this temporary signal, so the wait can end only through the stop token.
  ASSERT_TRUE(group.spawn([](std::stop_token stop) { OneShotSignal().wait(stop); }).ok());
  group.requestStop();
  EXPECT_TRUE(group.waitFor(10s));
  EXPECT_TRUE(group.token().stop_requested());

  // A standard stop request can't be taken back, so later tasks need a new token; with the old one
  // they would start already stopped.
  group.renewToken();
  EXPECT_FALSE(group.token().stop_requested());
  // Starts as true so that a task that never ran fails the check too.
  std::atomic<bool> stoppedAtStart{true};
  ASSERT_TRUE(group.spawn([&](std::stop_token stop) { stoppedAtStart = stop.stop_requested(); }).ok());
  EXPECT_TRUE(group.waitFor(10s));
  EXPECT_FALSE(stoppedAtStart.load());
}

TEST(TaskGroup, DestructionStopsAndJoinsEveryTask) {
  std::atomic<int> ended{0};
  {
    // The inner scope makes the destructor run before the count is checked, while ended, declared
    // outside, is still alive for the tasks.
    TaskGroup group(nullptr);
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(group.spawn([&](std::stop_token stop) {
        OneShotSignal().wait(stop);
        ++ended;
      }).ok());
    }
  }
  EXPECT_EQ(ended.load(), 4);
}

}  // namespace
}  // namespace zundra
