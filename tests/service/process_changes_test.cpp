// The change feed between the scanner and the change handling: order, the operation gate,
// failures of the handler, and a full queue holding the scanner back.

#include "service/process_changes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_reader.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;

// True when some other thread holds `m` (a thread may not try its own lock).
bool heldElsewhere(std::mutex& m) {
  bool locked = false;
  // Trying a std::mutex on the thread that already owns it is undefined, so a fresh thread does
  // it. A lock it gets is given back at once, and the join makes `locked` readable here.
  std::thread probe([&] {
    locked = m.try_lock();
    if (locked) m.unlock();
  });
  probe.join();
  return !locked;
}

// Records what it was given; a process named "throw.exe" makes it fail.
class RecordingHandler : public ProcessChangeHandler {
 public:
  explicit RecordingHandler(std::mutex& gate) : gate_(gate) {}
  void handleStarted(std::stop_token, const ProcessSnapshot& p) override { record("+", p); }
  void handleStopped(std::stop_token, const ProcessSnapshot& p) override { record("-", p); }
  std::vector<std::string> seen() {
    // The test polls this list while the consumer thread adds to it, so the reader takes the lock
    // and gets a copy.
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void record(const std::string& sign, const ProcessSnapshot& p) {
    // The feed holds the gate for the handler.
    EXPECT_TRUE(heldElsewhere(gate_));
    // Thrown before anything is stored, so a failing change leaves no entry in `seen_`.
    if (p.processName == "throw.exe") throw std::runtime_error("boom");
    std::lock_guard lock(mu_);
    seen_.push_back(sign + std::to_string(p.processId));
  }
  // Held by reference, since the check is about the very mutex the feed locks. The gate must
  // outlive the handler.
  std::mutex& gate_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

ProcessChange change(bool started, int64_t pid, std::string name = "HD-Player.exe") {
  return ProcessChange{started, ProcessSnapshot{pid, 1, 100, std::move(name), ""}};
}

TEST(ProcessChangeFeed, HandsOutChangesInOrderUnderTheGateAndSurvivesAFailingHandler) {
  testing::TempDir data;
  std::mutex gate;
  ProcessChangeFeed feed(testing::loggerIn(data.str()), gate);
  auto handler = std::make_shared<RecordingHandler>(gate);
  feed.setHandler(handler);
  std::stop_source stop;
  // All four changes are queued before the consumer starts, so the expected order is fixed. The
  // failing one stands third, which leaves one change behind it to show that the loop goes on.
  for (const ProcessChange& c : {change(true, 1), change(false, 2), change(true, 3, "throw.exe"), change(false, 4)}) {
    ASSERT_TRUE(feed.enqueueChange(c, stop.get_token()));
  }
  std::jthread consumer([&](std::stop_token s) { feed.processChangesLoop(s); });
  // Four changes with one failure leave three entries. The wait lasts at most 500 times 10 ms,
  // about 5 s, and then the comparison below reports what is missing.
  for (int i = 0; i < 500 && handler->seen().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  consumer.request_stop();
  // The gate is tried further down, so the consumer must have ended first, or it could still be
  // holding it.
  consumer.join();
  EXPECT_EQ(handler->seen(), (std::vector<std::string>{"+1", "-2", "-4"}));
  EXPECT_EQ(testing::countOccurrences(testing::readServiceLog(data.str()), "[WARN] 处理进程变化失败: boom\n"), 1u);
  EXPECT_TRUE(gate.try_lock()) << "the gate is released on every way out";
  gate.unlock();
}

TEST(ProcessChangeFeed, WithoutAHandlerChangesAreDrained) {
  testing::TempDir data;
  std::mutex gate;
  ProcessChangeFeed feed(testing::loggerIn(data.str()), gate, 4);
  std::jthread consumer([&](std::stop_token s) { feed.processChangesLoop(s); });
  // Twenty changes go through a queue of four, so adding them all succeeds only if the consumer
  // removes changes even though it has no handler to give them to.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(feed.enqueueChange(change(true, i), consumer.get_stop_token()));
  for (int i = 0; i < 500 && feed.queued() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(feed.queued(), 0u);
}

TEST(ProcessChangeFeed, AFullQueueHoldsTheScannerUntilItsTokenFires) {
  testing::TempDir data;
  std::mutex gate;
  ProcessChangeFeed feed(testing::loggerIn(data.str()), gate, kProcessChangeQueueCapacity);
  std::stop_source stop;
  // Nothing consumes here, so these changes fill the queue exactly, and not one of them may block.
  for (size_t i = 0; i < kProcessChangeQueueCapacity; ++i) ASSERT_TRUE(feed.enqueueChange(ProcessChange{}, stop.get_token()));
  // -1 means that the call has not returned, 1 that the change was accepted, 0 that it was
  // refused.
  std::atomic<int> waiting{-1};
  std::thread scanner([&] { waiting = feed.enqueueChange(ProcessChange{}, stop.get_token()) ? 1 : 0; });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(waiting.load(), -1) << "the change went in although the queue was full";
  // With no consumer the queue stays full, so the token is the only thing that can end the
  // scanner's wait.
  stop.request_stop();
  scanner.join();
  EXPECT_EQ(waiting.load(), 0) << "the waiting change must be dropped once the token fires";
  // Still exactly full: the refused change was not added, and it pushed out no other.
  EXPECT_EQ(feed.queued(), kProcessChangeQueueCapacity);
}

}  // namespace
}  // namespace zundra
