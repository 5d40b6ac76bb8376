/*
 * Runs runEvery on its own thread and stops it through a token, counting passes to show when the
 * action may run.
 */
#include "base/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/sync.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;

TEST(RunEvery, AStopBeforeTheFirstBeatEndsItWithoutAPass) {
  std::stop_source stop;
  std::atomic<int> passes = 0;
  // The action must wait one interval first, and with an hour to wait the join below returns soon
  // only if the stop cuts that wait short.
  std::jthread loop([&] { runEvery(stop.get_token(), 1h, [&] { ++passes; }); });
  stop.request_stop();
  loop.join();
  EXPECT_EQ(passes.load(), 0);
}

TEST(RunEvery, PassesRepeatUntilTheTokenFiresAndNoneRunsAfterIt) {
  std::stop_source stop;
  std::atomic<int> passes = 0;
  OneShotSignal third;
  std::jthread loop([&] {
    runEvery(stop.get_token(), 1ms, [&] {
      if (++passes == 3) third.raise();
    });
  });
  ASSERT_TRUE(third.waitFor(std::chrono::seconds(20)));
  stop.request_stop();
  loop.join();
  const int seen = passes.load();
  // The join has already fixed the count; this pause spans about ten intervals, enough for a stray
  // pass to show.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(passes.load(), seen);
}

}  // namespace
}  // namespace zundra
