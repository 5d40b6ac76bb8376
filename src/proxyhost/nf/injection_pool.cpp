/*
 * Moves buffers through stages kept per size class: acquire takes from a free stack, release puts
 * the buffer into a pending ring, and after its hold time it returns to the stack or, when that is
 * full, waits in an orphan ring to be freed. One mutex guards all stages, while allocating and
 * freeing happen outside it so that callbacks do not wait for the allocator. The pool must be
 * started before acquire can give anything out.
 */
#include "proxyhost/nf/injection_pool.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace zundra::nf {

// Columns follow ClassLimits: size, free, pending and orphan limits, refill target. Sizes must
// ascend because classFor takes the first fit, and the ring limits must not be zero because the
// rings divide by them. The last class keeps at most 6 free buffers, 768 KiB, and is refilled to
// 4.
const std::array<UdpInjectionPool::ClassLimits, UdpInjectionPool::kClassCount> UdpInjectionPool::kClasses{{
    {512, 256, 1024, 64, 64},
    {1024, 256, 1024, 64, 64},
    {2048, 256, 1024, 64, 64},
    {4096, 128, 512, 32, 48},
    {8192, 96, 384, 24, 32},
    {16384, 48, 192, 12, 24},
    {32768, 24, 96, 6, 16},
    {65536, 12, 48, 3, 8},
    {131072, 6, 24, 2, 4},
}};

void UdpInjectionPool::Ring::init(size_t cap) {
  addr = std::make_unique<void*[]>(cap);
  at = std::make_unique<int64_t[]>(cap);
  capacity = cap;
}

// The caller must make sure the ring is not full, or the oldest entry is overwritten. With
// capacity 64, head 62 and 3 entries, the new one goes to (62 + 3) % 64 = 1.
void UdpInjectionPool::Ring::push(void* a, int64_t t) {
  const size_t tail = (head + count) % capacity;
  addr[tail] = a;
  at[tail] = t;
  ++count;
}

// The ring must not be empty: count is unsigned and would wrap.
std::pair<void*, int64_t> UdpInjectionPool::Ring::pop() {
  std::pair<void*, int64_t> out{addr[head], at[head]};
  head = (head + 1) % capacity;
  --count;
  return out;
}

UdpInjectionPool::UdpInjectionPool(Hooks hooks) : hooks_(std::move(hooks)) {
  for (int c = 0; c < kClassCount; ++c) {
    SizeClass& sc = classes_[static_cast<size_t>(c)];
    sc.free = std::make_unique<void*[]>(kClasses[static_cast<size_t>(c)].freeLimit);
    sc.pending.init(kClasses[static_cast<size_t>(c)].pendingLimit);
    sc.orphan.init(kClasses[static_cast<size_t>(c)].orphanLimit);
  }
}

UdpInjectionPool::~UdpInjectionPool() { close(); }

// A size of 1500 gives class 2 (2048 bytes); 131073 fits none and gives -1.
int UdpInjectionPool::classFor(size_t size) {
  for (int c = 0; c < kClassCount; ++c)
    if (kClasses[static_cast<size_t>(c)].bufferSize >= size) return c;
  return -1;
}

void UdpInjectionPool::start(bool runTask) {
  std::call_once(startOnce_, [&] {
    {
      std::lock_guard lock(mu_);
      // Closing before the first start is final: the once flag is spent and the pool stays empty.
      if (closed_) return;
      started_ = true;
    }
    // The first fill runs on the calling thread, so buffers are ready when start returns.
    for (int c = 0; c < kClassCount; ++c) refill(c, kClasses[static_cast<size_t>(c)].refillTarget);
    if (runTask) task_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  });
}

std::optional<PoolBuffer> UdpInjectionPool::acquire(size_t size) {
  const int c = classFor(size);
  if (c < 0) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    // Takes back buffers whose hold has ended at this moment, instead of reporting a shortage
    // until the next maintenance pass.
    recycleLocked(c, hooks_.now());
    SizeClass& sc = classes_[static_cast<size_t>(c)];
    if (sc.freeLen > 0) return PoolBuffer{sc.free[--sc.freeLen], c};
  }
  // Never allocate here: ask the maintenance task and let this reply go.
  if (!wakeRequested_.exchange(true)) wakeCv_.notify_one();
  return std::nullopt;
}

void UdpInjectionPool::orphanOrAbandonLocked(SizeClass& sc, void* buffer, int64_t at) {
  if (!sc.orphan.full()) {
    sc.orphan.push(buffer, at);
  } else if (hooks_.abandoned != nullptr) {
    // Leaking is safe; freeing or reusing what the driver may still read is not.
    hooks_.abandoned->fetch_add(1, std::memory_order_relaxed);
  }
}

void UdpInjectionPool::release(PoolBuffer buffer, int64_t usedAt) {
  if (buffer.address == nullptr || buffer.sizeClass < 0 || buffer.sizeClass >= kClassCount) return;
  std::lock_guard lock(mu_);
  if (closed_) return;  // abandoned: the pool's memory is gone or going
  SizeClass& sc = classes_[static_cast<size_t>(buffer.sizeClass)];
  if (sc.pending.full()) {
    // Makes room by moving the oldest on with its original stamp, so its hold still counts from
    // its last use.
    auto [oldest, at] = sc.pending.pop();
    orphanOrAbandonLocked(sc, oldest, at);
  }
  sc.pending.push(buffer.address, usedAt);
}

// Needs mu_ held. With now at 5 s the cutoff is 3 s: a buffer used at 2.9 s is recycled, one used
// at 3.1 s stays and ends the loop, as only the oldest entry is looked at.
void UdpInjectionPool::recycleLocked(int c, int64_t now) {
  const int64_t cutoff = now - kHoldNanos;
  SizeClass& sc = classes_[static_cast<size_t>(c)];
  const size_t freeLimit = kClasses[static_cast<size_t>(c)].freeLimit;
  while (sc.pending.count > 0 && sc.pending.oldestAt() <= cutoff) {
    auto [buffer, at] = sc.pending.pop();
    (void)at;
    if (sc.freeLen < freeLimit) {
      sc.free[sc.freeLen++] = buffer;
    } else {
      // The new stamp keeps the buffer for another full hold before maintain frees it.
      orphanOrAbandonLocked(sc, buffer, now);
    }
  }
}

// Counts what is missing under the lock, allocates without it, then locks again to add. Other
// threads may have recycled buffers or closed the pool in between, so both the limit and closed_
// are checked a second time.
void UdpInjectionPool::refill(int c, size_t target) {
  const ClassLimits& limits = kClasses[static_cast<size_t>(c)];
  size_t wanted = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const size_t goal = std::min(limits.freeLimit, target);
    SizeClass& sc = classes_[static_cast<size_t>(c)];
    if (goal > sc.freeLen) wanted = goal - sc.freeLen;
  }
  if (wanted == 0) return;
  std::vector<void*> made;
  made.reserve(wanted);
  for (size_t i = 0; i < wanted; ++i) {
    void* b = hooks_.allocate(limits.bufferSize);
    // Buffers made before a failed allocation are still added; a later pass tries for the rest.
    if (b == nullptr) break;
    made.push_back(b);
  }
  std::vector<void*> surplus;
  {
    std::lock_guard lock(mu_);
    SizeClass& sc = classes_[static_cast<size_t>(c)];
    if (closed_) {
      surplus = std::move(made);
    } else {
      const int64_t now = hooks_.now();
      for (void* b : made) {
        if (sc.freeLen < limits.freeLimit) {
          sc.free[sc.freeLen++] = b;
        } else {
          orphanOrAbandonLocked(sc, b, now);
        }
      }
    }
  }
  // Never handed to the driver: safe to free at once.
  for (void* b : surplus) hooks_.free(b);
}

void UdpInjectionPool::maintain() {
  std::vector<void*> old;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const int64_t now = hooks_.now();
    const int64_t cutoff = now - kHoldNanos;
    for (int c = 0; c < kClassCount; ++c) {
      recycleLocked(c, now);
      Ring& orphan = classes_[static_cast<size_t>(c)].orphan;
      while (orphan.count > 0 && orphan.oldestAt() <= cutoff) old.push_back(orphan.pop().first);
    }
  }
  for (void* b : old) hooks_.free(b);
  for (int c = 0; c < kClassCount; ++c) refill(c, kClasses[static_cast<size_t>(c)].refillTarget);
}

void UdpInjectionPool::loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(wakeMu_);
      // acquire notifies without holding wakeMu_, so a notification can fall just before the wait
      // begins; the 100 ms limit bounds that delay.
      wakeCv_.wait_for(lock, stop, std::chrono::milliseconds(100), [this] { return wakeRequested_.load(); });
    }
    if (stop.stop_requested()) break;
    // Cleared before the pass, so a shortage reported while maintain runs leaves the flag set and
    // leads to another pass at once.
    wakeRequested_.store(false);
    maintain();
  }
}

// Setting closed_ first turns away acquire, release and refill. The lock is dropped before the
// join because maintain takes it, and joining with it held could deadlock. Buffers still pending
// are freed whatever their age, so the last injection must be over. A second call returns at once.
void UdpInjectionPool::close() {
  bool wasStarted = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    wasStarted = started_;
  }
  if (wasStarted && task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  std::vector<void*> all;
  {
    std::lock_guard lock(mu_);
    for (SizeClass& sc : classes_) {
      for (size_t i = 0; i < sc.freeLen; ++i) all.push_back(sc.free[i]);
      sc.freeLen = 0;
      while (sc.pending.count > 0) all.push_back(sc.pending.pop().first);
      while (sc.orphan.count > 0) all.push_back(sc.orphan.pop().first);
    }
  }
  for (void* b : all) hooks_.free(b);
}

// The class index is not checked here or in the two counters below; it must be 0 to 8.
size_t UdpInjectionPool::freeCount(int c) const {
  std::lock_guard lock(mu_);
  return classes_[static_cast<size_t>(c)].freeLen;
}
size_t UdpInjectionPool::pendingCount(int c) const {
  std::lock_guard lock(mu_);
  return classes_[static_cast<size_t>(c)].pending.count;
}
size_t UdpInjectionPool::orphanCount(int c) const {
  std::lock_guard lock(mu_);
  return classes_[static_cast<size_t>(c)].orphan.count;
}

}  // namespace zundra::nf
