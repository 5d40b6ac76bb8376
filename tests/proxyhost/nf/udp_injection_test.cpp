// Reply queues, the credit gate and the injection pool with its delayed release.

#include <gtest/gtest.h>

#include <map>

#include "proxyhost/nf/injection_pool.h"
#include "proxyhost/nfsim/sim_machine.h"

namespace zundra {
namespace {

using testing::nfsim::SimEngine;
using testing::nfsim::SimMachine;
using testing::nfsim::sockaddr4;
using Bytes = std::vector<uint8_t>;

// Follows UDP replies from QueueUDPReply through the queue of their endpoint to the moment the
// library receives them, then tests the buffer pool alone. In the fixture, start() assigns a
// process and opens endpoint 7, queue() adds replies, and receive() plays an incoming datagram,
// which sets off a drain. Environment settings go in before start(). The pool tests replace heap
// and clock by PoolBench, so a delayed release is reached by moving a number.
constexpr uint32_t kAssigned = 4242;
const std::array<uint8_t, 4> kPeer{93, 184, 216, 34};

ProxyConfig unusedNode() {
  ProxyConfig c;
  c.host = "127.0.0.1";
  c.port = 9;
  return c;
}

// The sum of a counter's summaries: "<prefix><n> ...".
int64_t counterTotal(const std::vector<std::string>& lines, const std::string& prefix) {
  // Counts may be spread over several summary lines, 1 in one second and 1 in the next, so they
  // are added up; no matching line gives 0.
  int64_t total = 0;
  for (const auto& l : lines)
    if (l.starts_with(prefix)) total += std::stoll(l.substr(prefix.size()));
  return total;
}

class UdpInjection : public ::testing::Test {
 protected:
  // Called by each test rather than from SetUp, so that settings can be made first. The assignment
  // precedes the endpoint, and replies to an id that was never created are refused.
  void start() {
    sim_ = std::make_unique<SimEngine>(machine_);
    ASSERT_TRUE(sim_->engine.start().ok());
    ASSERT_TRUE(sim_->engine.addAssignment(kAssigned, 0, unusedNode()).ok());
    machine_.library.udpCreated(7, kAssigned);
  }
  nf::SdkDriver& driver() { return *sim_->driver; }
  void queue(int n, size_t size = 10) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(driver().QueueUDPReply(7, kPeer, 3478, Bytes(size, static_cast<uint8_t>(i))));
  }
  void receive() {
    const auto from = sockaddr4(kPeer, 3478);
    machine_.library.udpReceive(7, &from, Bytes{'x'});
  }

  SimMachine machine_;
  std::unique_ptr<SimEngine> sim_;
};

TEST_F(UdpInjection, The65thReplyIsRefused) {
  start();
  queue(64);
  EXPECT_FALSE(driver().QueueUDPReply(7, kPeer, 3478, Bytes{1}));
  EXPECT_EQ(driver().replies().queued(7), 64u);
  EXPECT_EQ(counterTotal(machine_.eventLines(), "UDP 回注队列满被拒 "), 1);
}

TEST_F(UdpInjection, RefusedReplies) {
  start();
  EXPECT_FALSE(driver().QueueUDPReply(99, kPeer, 3478, Bytes{1})) << "unknown endpoint";
  EXPECT_FALSE(driver().QueueUDPReply(7, kPeer, 3478, Bytes{})) << "empty payload";
  EXPECT_FALSE(driver().QueueUDPReply(7, Bytes{1, 2, 3}, 3478, Bytes{1})) << "address of another length";
  sim_->engine.close();
  EXPECT_FALSE(driver().QueueUDPReply(7, kPeer, 3478, Bytes{1})) << "driver closed";
}

TEST_F(UdpInjection, CreditGateInjectsEightPerGrant) {
  start();
  // Twenty replies against grants of eight: the first drain stops with 12 left and the second with
  // 4, so both count as stopped with a backlog.
  queue(20);
  receive();
  EXPECT_EQ(machine_.library.received().size(), 8u);
  machine_.library.udpCanReceive(7);
  EXPECT_EQ(machine_.library.received().size(), 16u);
  // The log's writer may have summed the counters in one second or in two.
  EXPECT_EQ(counterTotal(machine_.eventLines(), "UDP 回注因入站信用耗尽且有积压而停 "), 2);
  EXPECT_EQ(counterTotal(machine_.eventLines(), "UDP udpCanReceive(14 号回调) 触发 "), 1);
  // In order, oldest first.
  auto got = machine_.library.received();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data[0], i);
}

TEST_F(UdpInjection, WithoutTheGateOneDrainInjectsEverything) {
  machine_.setEnv("ZUNDRA_UDP_CREDIT", " OFF ");
  start();
  queue(20);
  receive();
  EXPECT_EQ(machine_.library.received().size(), 20u);
  EXPECT_TRUE(machine_.hasEvent("endpoint=7 injected=20"));
}

TEST_F(UdpInjection, BufferClassesAndTheLargestReply) {
  start();
  ASSERT_TRUE(driver().QueueUDPReply(7, kPeer, 3478, Bytes(200, 1)));
  // One byte too many: with 28 bytes for the address it needs 131073, more than the largest
  // buffer. It is accepted into the queue and dropped only when drained.
  ASSERT_TRUE(driver().QueueUDPReply(7, kPeer, 3478, Bytes(131072 - 28 + 1, 2)));
  receive();
  ASSERT_EQ(machine_.library.received().size(), 1u);
  EXPECT_EQ(driver().pool().pendingCount(0), 1u) << "200 bytes and the address fit 512";
  EXPECT_EQ(counterTotal(machine_.eventLines(), "UDP 回注缓冲区池空被丢弃 "), 1);
}

TEST_F(UdpInjection, FailedInjectionDropsTheRest) {
  machine_.setEnv("ZUNDRA_UDP_CREDIT", "off");
  start();
  // The second call fails. Four replies are then given up, the failed one included, and the third
  // answer is not used.
  machine_.library.scriptPostReceive({{0, 0}, {-6, 0}, {0, 0}});
  queue(5);
  receive();
  EXPECT_EQ(machine_.library.received().size(), 1u);
  EXPECT_EQ(driver().replies().queued(7), 0u);
  EXPECT_TRUE(machine_.hasEvent("endpoint=7 UDP 回注失败：NF_STATUS=-6 Win32 错误=Win32 error 0，放弃剩余 4 条待回注"));
  EXPECT_TRUE(machine_.hasEvent("endpoint=7 injected=1"));
}

// The pool alone, on a clock the test moves and a heap that counts.
struct PoolBench {
  explicit PoolBench(size_t largestClassBuffers = 100) : largestLeft(largestClassBuffers) {
    pool = std::make_unique<nf::UdpInjectionPool>(nf::UdpInjectionPool::Hooks{
        [this](size_t n) -> void* {
          if (n == 131072 && largestLeft-- == 0) return nullptr;
          void* p = std::malloc(n);
          live[p] = n;
          return p;
        },
        [this](void* p) {
          freed.push_back(p);
          live.erase(p);
          std::free(p);
        },
        [this] { return now; }, &abandoned});
  }
  ~PoolBench() {
    // Closing first lets the pool return its buffers through the hook, which takes them out of
    // live; freeing live first would free them twice.
    pool->close();
    for (auto& [p, n] : live) std::free(p);  // abandoned ones
  }
  size_t largestLeft;
  std::map<void*, size_t> live;
  std::vector<void*> freed;
  int64_t now = 1'000'000'000'000;
  std::atomic<int64_t> abandoned{0};
  // Last member, so destroyed first, while the map and list its hooks write to are still alive.
  std::unique_ptr<nf::UdpInjectionPool> pool;
};

TEST(UdpInjectionPool, AReleasedBufferWaitsTwoSeconds) {
  PoolBench b(1);
  b.pool->start(false);
  auto only = b.pool->acquire(100000);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->sizeClass, 8);
  b.pool->release(*only, b.now);
  // One nanosecond short of the two seconds; the next step lands on the limit exactly, which is
  // enough.
  b.now += 1'999'999'999;
  EXPECT_FALSE(b.pool->acquire(100000)) << "the only buffer of its class is still held";
  b.now += 1;
  auto again = b.pool->acquire(100000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->address, only->address);
  EXPECT_FALSE(b.pool->acquire(131073)) << "nothing is larger than 128 KiB";
}

TEST(UdpInjectionPool, ClassesFillToTheirTargets) {
  PoolBench b;
  b.pool->start(false);
  const size_t targets[] = {64, 64, 64, 48, 32, 24, 16, 8, 4};
  for (int c = 0; c < 9; ++c) EXPECT_EQ(b.pool->freeCount(c), targets[c]) << c;
  auto a = b.pool->acquire(513);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->sizeClass, 1);
  b.pool->release(*a, b.now);
  b.now += 3'000'000'000;
  b.pool->maintain();
  EXPECT_EQ(b.pool->freeCount(1), 64u) << "recycled, then refilled to the target only";
  EXPECT_EQ(b.pool->pendingCount(1), 0u);
}

TEST(UdpInjectionPool, FullPendingRingMovesTheOldestToOrphansThenAbandons) {
  PoolBench b;
  b.pool->start(false);
  // 24 pending, 2 orphans for the largest class; hand it more released buffers than both hold.
  std::vector<void*> extra;
  for (int i = 0; i < 30; ++i) extra.push_back(std::malloc(131072));
  // The first 24 fill the pending ring. Each of the other six pushes out the oldest: 0 and 1
  // become orphans, 2 to 5 find no place and are abandoned, and 6 to 29 stay pending.
  for (void* p : extra) b.pool->release({p, 8}, b.now);
  EXPECT_EQ(b.pool->pendingCount(8), 24u);
  EXPECT_EQ(b.pool->orphanCount(8), 2u);
  EXPECT_EQ(b.abandoned.load(), 4);
  for (size_t i = 2; i < 6; ++i) std::free(extra[i]);  // the abandoned ones, never freed by the pool
}

TEST(UdpInjectionPool, AfterCloseAcquireFailsAndReleaseAbandons) {
  PoolBench b;
  b.pool->start(false);
  auto a = b.pool->acquire(10);
  ASSERT_TRUE(a);
  b.pool->close();
  EXPECT_FALSE(b.pool->acquire(10));
  const size_t freedBefore = b.freed.size();
  // The buffer was still out at close; releasing it now does not free it, and the bench's
  // destructor does so through live.
  b.pool->release(*a, b.now);
  EXPECT_EQ(b.freed.size(), freedBefore);
  EXPECT_EQ(std::count(b.freed.begin(), b.freed.end(), a->address), 0);
}

}  // namespace
}  // namespace zundra
