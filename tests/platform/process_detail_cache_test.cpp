/*
 * Checks a cache that turns lists of process facts into snapshots and calls a detail reader only
 * for identities it does not know yet. An identity rests on process id and creation time, and the
 * probe text reveals when a running process may have changed its program. Each resolve call takes
 * the full current list: ids missing from it are dropped, so the order of calls shapes the
 * results. The tests feed it from an in-memory table and judge caching by the number of reads.
 */
#include "platform/process_detail_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zundra::platform {
namespace {

// A fake process table: details by id, and a count of detail reads.
struct FakeTable {
  std::map<int64_t, ProcessDetails> details;
  std::map<int64_t, int> reads;
  ProcessDetailCache::DetailReader reader() {
    // The lambda keeps a pointer to this table, so the table must outlive the reader. An id
    // without an entry yields empty details, because operator[] inserts one. The counter is not
    // synchronised, so this reader suits single-threaded tests.
    return [this](const ProcessFacts& f) {
      ++reads[f.processId];
      return details[f.processId];
    };
  }
};

// The parameter order differs from the struct: ticks and probe come before parent here so that the
// parent can have a default.
ProcessFacts facts(int64_t pid, int64_t ticks, std::string probe, int64_t parent = 1) {
  return ProcessFacts{pid, parent, ticks, std::move(probe)};
}

TEST(ProcessDetailCache, ReadsDetailsOncePerIdentity) {
  ProcessDetailCache cache;
  FakeTable t;
  t.details[10] = {"a.exe", "a.exe -x"};
  t.details[11] = {"b", ""};

  auto first = cache.resolve({facts(10, 1000, "a"), facts(11, 2000, "b", 10)}, t.reader());
  // The size is checked before indexing, since operator[] on a map would add a default entry for a
  // missing id and hide the gap.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[10], (ProcessSnapshot{10, 1, 1000, "a.exe", "a.exe -x"}));
  EXPECT_EQ(first[11].parentProcessId, 10);

  // Unchanged processes are served from the cache, even when the table changed meanwhile.
  t.details[10] = {"changed", "changed"};
  auto second = cache.resolve({facts(10, 1000, "a"), facts(11, 2000, "b", 10)}, t.reader());
  EXPECT_EQ(second[10].processName, "a.exe");
  EXPECT_EQ(t.reads[10], 1);
  EXPECT_EQ(t.reads[11], 1);

  // A reused id (new creation time) is read again; a process that is gone is forgotten.
  auto third = cache.resolve({facts(10, 5000, "a")}, t.reader());
  EXPECT_EQ(third[10], (ProcessSnapshot{10, 1, 5000, "changed", "changed"}));
  EXPECT_EQ(t.reads[10], 2);
  EXPECT_EQ(cache.size(), 1u);
  cache.resolve({facts(11, 2000, "b")}, t.reader());
  // Id 11 comes back with its old creation time, yet the previous call did not list it and so
  // dropped it; the count goes from 1 to 2.
  EXPECT_EQ(t.reads[11], 2);
}

TEST(ProcessDetailCache, ProgramReplacementGetsANewIdentity) {
  ProcessDetailCache cache;
  FakeTable t;
  struct Step {
    const char* name;
    std::string probe;
    ProcessDetails details;
    int64_t wantTicks;
    std::string wantName;
  };
  // The steps build on each other's cache state. The reported time is 7000 throughout, and the
  // cache adds one per replacement: 7000, 7001, 7001, 7001, 7002. In "stable" the probe is
  // unchanged, so the new details are never read. In "renamed thread only" the probe differs but
  // the details match the cached ones, so the identity stays.
  const std::vector<Step> steps{
      {"forked launcher", "launcher", {"launcher", "launcher --run"}, 7000, "launcher"},
      {"after exec", "Emu.exe", {"Emu.exe", "Emu.exe -v 3"}, 7001, "Emu.exe"},
      {"stable", "Emu.exe", {"ignored", "ignored"}, 7001, "Emu.exe"},
      {"renamed thread only", "worker", {"Emu.exe", "Emu.exe -v 3"}, 7001, "Emu.exe"},
      {"second exec", "tool", {"tool", "tool"}, 7002, "tool"},
  };
  for (const Step& s : steps) {
    t.details[42] = s.details;
    auto m = cache.resolve({facts(42, 7000, s.probe)}, t.reader());
    EXPECT_EQ(m[42].creationTimeUtcTicks, s.wantTicks) << s.name;
    EXPECT_EQ(m[42].processName, s.wantName) << s.name;
  }
}

TEST(ProcessDetailCache, UnreadableCreationTimeStaysZero) {
  ProcessDetailCache cache;
  FakeTable t;
  t.details[3] = {"x", "x"};
  // Zero stands for an unknown time. The changed probe brings in the new name "y", but the time
  // must stay 0 and not be advanced to 1, which would look like a real value.
  cache.resolve({facts(3, 0, "x")}, t.reader());
  t.details[3] = {"y", "y"};
  auto m = cache.resolve({facts(3, 0, "y")}, t.reader());
  EXPECT_EQ(m[3].creationTimeUtcTicks, 0);
  EXPECT_EQ(m[3].processName, "y");
}

TEST(ProcessDetailCache, ConcurrentCallersAgree) {
  ProcessDetailCache cache;
  std::vector<ProcessFacts> all;
  for (int64_t pid = 1; pid <= 300; ++pid) all.push_back(facts(pid, pid * 10, "p"));
  // This reader has no state, so four threads can share it. Every answer follows from the id, for
  // example "n7" and 7 * 10 = 70 ticks, whichever thread filled the cache.
  auto reader = [](const ProcessFacts& f) { return ProcessDetails{"n" + std::to_string(f.processId), ""}; };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        // The first rounds race to fill the empty cache and later ones mostly read it; each caller
        // gets its own map to index.
        auto m = cache.resolve(all, reader);
        ASSERT_EQ(m.size(), all.size());
        ASSERT_EQ(m[7].processName, "n7");
        ASSERT_EQ(m[7].creationTimeUtcTicks, 70);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.size(), all.size());
}

}  // namespace
}  // namespace zundra::platform
