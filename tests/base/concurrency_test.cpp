/*
 * Exercises the log limiter, the bounded queue and the waiting helpers, the latter two with real
 * threads. The limiter gets its times as arguments and needs no waiting. Short sleeps only make it
 * likely that a thread is already blocked; the expected results hold even if it starts late.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <utility>

#include "base/bounded_queue.h"
#include "base/log_rate_limit.h"
#include "base/sync.h"

using namespace std::chrono_literals;

namespace zundra {
namespace {

TEST(LogRateLimit, FirstLineThenOnePerPeriodWithTheCountHeldBack) {
  LogRateLimit limit(60s);
  const LogRateLimit::Clock::time_point start{};
  // The lines at 1, 30 and 59 s are held back, so 60 s admits one with count 3 and starts a new
  // period. The line at 61 s is then reported at 200 s as 1, and 400 s has none to report.
  const std::pair<std::chrono::seconds, std::optional<uint64_t>> occurrences[] = {
      {0s, 0}, {1s, std::nullopt}, {30s, std::nullopt}, {59s, std::nullopt},
      {60s, 3}, {61s, std::nullopt}, {200s, 1}, {400s, 0},
  };
  for (const auto& [at, want] : occurrences) EXPECT_EQ(limit.admit(start + at), want) << at.count();
}

TEST(BoundedQueue, OfferDropsWhenFullAndPushWaitsForRoom) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.offer(1));
  EXPECT_TRUE(q.offer(2));
  EXPECT_FALSE(q.offer(3));

  std::stop_source stop;
  std::jthread producer([&] { EXPECT_TRUE(q.push(4, stop.get_token())); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(q.pop(stop.get_token()), 1);
  // tryPop does not wait, so the producer must have finished before 4 can be expected behind 2.
  producer.join();
  EXPECT_EQ(q.tryPop(), 2);
  EXPECT_EQ(q.tryPop(), 4);
  EXPECT_EQ(q.tryPop(), std::nullopt);
}

TEST(BoundedQueue, StopReleasesWaiters) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.offer(1));
  std::stop_source stop;
  std::jthread producer([&] { EXPECT_FALSE(q.push(2, stop.get_token())); });
  std::stop_source popStop;
  BoundedQueue<int> empty(1);
  std::jthread consumer([&] { EXPECT_EQ(empty.pop(popStop.get_token()), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  popStop.request_stop();
  producer.join();
  consumer.join();
  // The stopped push left its value out; only the first item remains.
  EXPECT_EQ(q.size(), 1u);
}

TEST(Sync, WaitGroupAndSignal) {
  WaitGroup wg;
  wg.add(2);
  std::jthread a([&] { wg.done(); });
  // One of the two counts is still open here, whether or not the thread has run.
  EXPECT_FALSE(wg.waitFor(30ms));
  wg.done();
  EXPECT_TRUE(wg.waitFor(1s));

  OneShotSignal sig;
  EXPECT_TRUE(sig.raise());
  EXPECT_FALSE(sig.raise());
  EXPECT_TRUE(sig.waitFor(0ms));

  std::stop_source stop;
  stop.request_stop();
  // A stop requested beforehand ends the sleep with false at once; the empty token below can never
  // be stopped, so that sleep runs its full time.
  EXPECT_FALSE(sleepFor(stop.get_token(), 10s));
  EXPECT_TRUE(sleepFor(std::stop_token{}, 1ms));
}

}  // namespace
}  // namespace zundra
