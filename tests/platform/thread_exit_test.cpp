// Per-thread objects: one per thread, destroyed whole when the thread ends, in the reverse order
// of their registration.

#include "platform/thread_exit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zundra::platform {
namespace {

constexpr uint64_t kAlive = 0x5AFEC0DE5AFEC0DEull;
std::atomic<int> gDestroyed{0};
std::atomic<int> gDestroyedIntact{0};

struct Tracked {
  uint64_t magic = kAlive;
  std::string payload = std::string(200, 'x');  // on the heap, so a freed owner shows
  int owner = -1;
  ~Tracked() {
    gDestroyed.fetch_add(1);
    if (magic == kAlive && payload == std::string(200, 'x')) gDestroyedIntact.fetch_add(1);
    magic = 0;
  }
};

TEST(ThreadOwned, EachThreadHasItsOwnObjectDestroyedWholeWhenTheThreadEnds) {
  gDestroyed = 0;
  gDestroyedIntact = 0;
  constexpr int kThreads = 8;
  std::atomic<int> sameWithinThread{0};
  std::mutex mu;
  std::vector<const Tracked*> seen;
  std::vector<std::thread> threads;
  std::atomic<int> arrived{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Tracked& mine = ThreadOwned<Tracked>();
      mine.owner = i;
      if (&ThreadOwned<Tracked>() == &mine && ThreadOwned<Tracked>().owner == i) sameWithinThread.fetch_add(1);
      {
        std::lock_guard lock(mu);
        seen.push_back(&mine);
      }
      // All alive at once, so no address can be reused by a later thread.
      arrived.fetch_add(1);
      while (arrived.load() < kThreads) std::this_thread::yield();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sameWithinThread.load(), kThreads);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(gDestroyed.load(), kThreads);
  EXPECT_EQ(gDestroyedIntact.load(), kThreads);
}

TEST(AtThreadExit, RunsTheLastRegisteredFirst) {
  std::vector<int> order;
  std::thread([&order] {
    for (int i = 1; i <= 3; ++i) {
      AtThreadExit(
          [](void* arg) {
            auto* p = static_cast<std::pair<std::vector<int>*, int>*>(arg);
            p->first->push_back(p->second);
            delete p;
          },
          new std::pair<std::vector<int>*, int>(&order, i));
    }
  }).join();
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
}

}  // namespace
}  // namespace zundra::platform
