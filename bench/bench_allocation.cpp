// Decide over a busy table: 200 nodes and 2000 current assignments.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/allocation.h"

namespace zundra {
namespace {

// The engine is filled before timing starts, and each benchmark then puts one question to it again
// and again. The answer is never committed, so the loops add no assignment between iterations. 200
// nodes times 10 windows is exactly 2000, so these two constants, windowsPerNode and the 10 in
// Fixture have to change together.
constexpr int kNodes = 200;
constexpr int kAssignments = 2000;
// A fixed day before the nodes' 2030 expiry keeps the run independent of the clock.
const DateOnly kToday{2025, 6, 15};
const char* const kNames[] = {"MuMuVMMHeadless.exe", "LdVBoxHeadless.exe", "HD-Player.exe", "game.exe", "conhost.exe"};

struct Fixture {
  std::vector<NodeRecord> nodes;
  AllocationEngine engine;
  ProfileSettings settings;

  // Nodes listed in reverse id order so the candidate sort has work to do. `freeNode` is the id
  // of the one node left with a free slot ("" for none).
  Fixture(ProxyMode mode, const std::string& freeNode) {
    settings.mode = mode;
    settings.windowsPerNode = 10;
    settings.blockLocalIp = true;
    for (int i = kNodes; i >= 1; --i) {
      NodeRecord n;
      n.id = std::to_string(i);
      n.enabled = true;
      n.host = "10.0.0." + std::to_string(i % 250);
      n.port = 1080;
      // Node 150 gets "150,1150". The ranges 1 to 200 and 1001 to 1200 do not overlap, so a number
      // belongs to one node.
      n.simulatorNumbers = std::to_string(i) + "," + std::to_string(i + 1000);
      n.lastHealth = "正常";
      n.expiresOn = DateOnly{2030, 1, 1};
      nodes.push_back(n);
    }
    // Ten target processes per node fill every node; one target short on `freeNode`.
    int pid = 10000;
    for (int i = 1; i <= kNodes && pid < 10000 + kAssignments; ++i) {
      int perNode = std::to_string(i) == freeNode ? 9 : 10;
      for (int k = 0; k < perNode; ++k, ++pid) {
        ProcessSnapshot p{pid, 4, pid * 7, kNames[k % 3], ""};
        // The list runs from id 200 down to 1, so id i sits at index 200 - i: id 1 is at 199.
        engine.Commit(p, nodes[static_cast<size_t>(kNodes - i)], 1);
      }
    }
    // With a free node the loop above makes 1999 targets, so this runs once, for pid 11999, which
    // takes kNames[4], conhost.exe. With "" the table is already full and it does not run.
    for (; pid < 10000 + kAssignments; ++pid) {  // inherited children fill up the table
      ProcessSnapshot p{pid, 10000, pid * 7, kNames[3 + pid % 2], ""};
      engine.Commit(p, nodes[0], 1);
    }
  }
};

void BM_DecideSequentialLastNodeFree(benchmark::State& state) {
  Fixture f(ProxyMode::ModeSequential, "200");
  ProcessSnapshot p{99999, 4, 1, "MuMuVMMHeadless.exe", ""};
  for (auto _ : state) {
    Decision d = f.engine.Decide(p, f.settings, f.nodes, kToday);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecideSequentialLastNodeFree)->Unit(benchmark::kMicrosecond);

void BM_DecideSequentialAllFull(benchmark::State& state) {
  Fixture f(ProxyMode::ModeSequential, "");
  ProcessSnapshot p{99999, 4, 1, "MuMuVMMHeadless.exe", ""};
  for (auto _ : state) {
    Decision d = f.engine.Decide(p, f.settings, f.nodes, kToday);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecideSequentialAllFull)->Unit(benchmark::kMicrosecond);

void BM_DecideSimulatorNumber(benchmark::State& state) {
  Fixture f(ProxyMode::ModeSimulatorNumber, "150");
  // The 150 in the command line is also the fixture's free node.
  ProcessSnapshot p{99999, 4, 1, "MuMuVMMHeadless.exe",
                    "MuMuVMMHeadless.exe --comment MuMuPlayer-12.0-150 --startvm 1f2e"};
  for (auto _ : state) {
    Decision d = f.engine.Decide(p, f.settings, f.nodes, kToday);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecideSimulatorNumber)->Unit(benchmark::kMicrosecond);

void BM_DecideInheritedChild(benchmark::State& state) {
  Fixture f(ProxyMode::ModeSequential, "");
  // The parent is pid 11999, the last target committed and the tenth on node 200, so it is already
  // in the table.
  ProcessSnapshot p{99999, 10000 + kAssignments - 1, 1, "game.exe", ""};
  for (auto _ : state) {
    Decision d = f.engine.Decide(p, f.settings, f.nodes, kToday);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecideInheritedChild)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zundra

BENCHMARK_MAIN();
