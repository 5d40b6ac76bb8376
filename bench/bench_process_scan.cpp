// What the process scanner costs and how quickly it notices a new process.
//  - ScanPass: one steady-state scan (snapshot + diff, nothing changed) with the machine's
//    processes, and with 1000 extra sleeping processes started here. CPU time is the figure
//    that matters (at 200 ms per scan, 2 ms is 1% of one core); wall time includes waiting
//    for the shared cores.
//  - ScanPassAllNew: one scan right after 1000 processes appeared (every detail read fresh).
//  - DetectionLatency: process start -> its change taken from a 4096-entry queue fed by a
//    scanner at the service's 200 ms interval, over 200 starts at random phases.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/bounded_queue.h"
#include "platform/process.h"
#include "service/process_scanner.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "common/local_clock.h"

namespace {

using namespace std::chrono_literals;
using zundra::ProcessChange;
using zundra::ProcessScanner;
using zundra::testing::ChildProcess;

std::shared_ptr<zundra::FileLogger> benchLogger() {
  static zundra::testing::TempDir dir;
  return std::make_shared<zundra::FileLogger>([] { return dir.str(); }, [] { return zundra::localNow(); });
}

// A helper with `count` sleeping children, all killed with the tree at scope end.
class SleeperFan {
 public:
  explicit SleeperFan(int count) {
    child_ = ChildProcess::start(ZUNDRA_PROCESS_HELPER, {"fan", std::to_string(count)});
    if (child_) {
      child_->readLine();                         // its id
      child_->readLine(std::chrono::minutes(2));  // "ready"
    }
  }
  ~SleeperFan() {
    if (!child_) return;
    zundra::platform::KillTree(child_->pid());
    child_->wait();
  }
  bool ok() const { return child_ != nullptr; }

 private:
  std::unique_ptr<ChildProcess> child_;
};

void countProcesses(benchmark::State& state) {
  auto m = zundra::platform::CaptureProcesses();
  state.counters["processes"] = m.ok() ? static_cast<double>(m->size()) : 0;
}

void ScanPass(benchmark::State& state) {
  std::unique_ptr<SleeperFan> fan;
  if (state.range(0) > 0) {
    fan = std::make_unique<SleeperFan>(static_cast<int>(state.range(0)));
    // Processes younger than a few seconds are looked at on every scan (a fork may still
    // change its program); the steady state begins once they are older.
    std::this_thread::sleep_for(6s);
  }
  size_t events = 0;
  ProcessScanner scanner(benchLogger(), zundra::kProcessScanInterval,
                         [&](std::stop_token, const ProcessChange&) { ++events; });
  scanner.scanOnce(std::stop_token{});  // first scan: every process is new
  for (auto _ : state) scanner.scanOnce(std::stop_token{});
  countProcesses(state);
}
// Arg: extra sleeping processes.
BENCHMARK(ScanPass)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

void ScanPassAllNew(benchmark::State& state) {
  ProcessScanner scanner(benchLogger(), zundra::kProcessScanInterval, [](std::stop_token, const ProcessChange&) {});
  scanner.scanOnce(std::stop_token{});
  for (auto _ : state) {
    state.PauseTiming();
    auto fan = std::make_unique<SleeperFan>(static_cast<int>(state.range(0)));
    state.ResumeTiming();
    scanner.scanOnce(std::stop_token{});
    state.PauseTiming();
    fan.reset();
    scanner.scanOnce(std::stop_token{});
    state.ResumeTiming();
  }
}
BENCHMARK(ScanPassAllNew)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);

void DetectionLatency(benchmark::State& state) {
  const int starts = static_cast<int>(state.range(0));
  zundra::BoundedQueue<ProcessChange> queue(4096);
  std::stop_source stop;
  ProcessScanner scanner(benchLogger(), zundra::kProcessScanInterval,
                         [&](std::stop_token s, const ProcessChange& c) { queue.push(c, s); });

  std::mutex mu;
  std::condition_variable seen;
  std::unordered_map<int64_t, std::chrono::steady_clock::time_point> detectedAt;
  std::jthread scanning([&] { scanner.Run(stop.get_token()); });
  std::jthread consuming([&] {
    while (auto c = queue.pop(stop.get_token())) {
      if (!c->started) continue;
      std::lock_guard lock(mu);
      detectedAt[c->process.processId] = std::chrono::steady_clock::now();
      seen.notify_all();
    }
  });

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> phase(0, static_cast<int>(zundra::kProcessScanInterval.count()) - 1);
  std::vector<double> latenciesMs;
  int missed = 0;
  for (auto _ : state) {
    for (int i = 0; i < starts; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(phase(rng)));
      auto started = std::chrono::steady_clock::now();
      auto child = ChildProcess::start(ZUNDRA_PROCESS_HELPER, {"sleep"});
      if (!child) {
        state.SkipWithError("cannot start the helper");
        break;
      }
      std::unique_lock lock(mu);
      bool found = seen.wait_for(lock, 5s, [&] { return detectedAt.contains(child->pid()); });
      if (found) {
        latenciesMs.push_back(std::chrono::duration<double, std::milli>(detectedAt[child->pid()] - started).count());
      } else {
        ++missed;
      }
      detectedAt.clear();
    }
  }
  stop.request_stop();
  if (latenciesMs.empty()) return;
  std::sort(latenciesMs.begin(), latenciesMs.end());
  auto at = [&](double q) { return latenciesMs[static_cast<size_t>(q * static_cast<double>(latenciesMs.size() - 1))]; };
  state.counters["median_ms"] = at(0.5);
  state.counters["p90_ms"] = at(0.9);
  state.counters["max_ms"] = latenciesMs.back();
  state.counters["min_ms"] = latenciesMs.front();
  state.counters["missed"] = missed;
}
BENCHMARK(DetectionLatency)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
