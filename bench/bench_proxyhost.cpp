// What the driver's callback threads and the once-a-second traffic query cost.
#include <benchmark/benchmark.h>

#include <array>
#include <filesystem>

#include "accepting_driver.h"
#include "proxyhost/bypass_targets.h"
#include "proxyhost/driver_event_log.h"
#include "proxyhost/host_dispatch.h"
#include "common/local_clock.h"

namespace zundra {
namespace {

// An engine whose assignments are filled directly, over a driver that accepts everything.
using bench::AcceptingDriver;

// Shares one engine among the benchmarks. The engine and its assignments are static, so
// `processes` counts only on the first call; a later call with another number gets the same
// engine. Static initialisation also lets one thread fill it while a second waits, which the
// two-thread runs need.
ProxyEngine& engineWith(int processes) {
  static ProxyEngine engine([](InterceptionEvents& events) { return std::make_unique<AcceptingDriver>(events); });
  static bool filled = [&] {
    for (int pid = 1; pid <= processes; ++pid)
      (void)engine.addAssignment(pid, 0, {NodeProtocol::Socks5, "203.0.113.7", 1080, "", "", ""});
    return true;
  }();
  (void)filled;
  return engine;
}

void BM_AssignmentLookup(benchmark::State& state) {
  ProxyEngine& engine = engineWith(1024);
  int64_t pid = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.assignmentFor(pid));
    // Cycles through 1 to 1024, the ids filled above: 1024 % 1024 + 1 is 1 again, so no lookup
    // asks for an id outside that range.
    pid = pid % 1024 + 1;
  }
}
BENCHMARK(BM_AssignmentLookup)->Threads(1)->Threads(2);

void BM_ByteCount(benchmark::State& state) {
  // Looked up once, outside the timed loop. With two threads both ask for process 7, so that run
  // shows the cost of contended adds.
  AssignmentPtr a = engineWith(1024).assignmentFor(7);
  for (auto _ : state) a->sent.fetch_add(1460, std::memory_order_relaxed);
}
BENCHMARK(BM_ByteCount)->Threads(1)->Threads(2);

void BM_ShouldBypassTarget(benchmark::State& state) {
  std::array<uint8_t, 4> ip{93, 184, 216, 34};
  for (auto _ : state) benchmark::DoNotOptimize(shouldBypassTarget(ip, 443));
}
BENCHMARK(BM_ShouldBypassTarget);

void BM_RecordDriverEvent(benchmark::State& state) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / "zundra-bench-event-log";
  {
    DriverEventLog log([&] { return dir.string(); });
    int64_t i = 0;
    for (auto _ : state) {
      // Formatting the message is part of the measured cost; writing it to disk is not.
      log.record(goFormat("UDP 回注成功 endpoint=%d", ++i));
      // Drain before the queue fills, or only the drop path would be measured.
      if (i % 2000 == 0) {
        state.PauseTiming();
        log.writeBatch(localNow());
        state.ResumeTiming();
      }
    }
  }
  // The log's block has ended by now, so its folder is removed only after the log is gone. The
  // error code keeps a failed removal from throwing.
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_RecordDriverEvent);

void BM_QueryTrafficBatch1024(benchmark::State& state) {
  ProxyEngine& engine = engineWith(1024);
  HostRequest q;
  q.version = 1;
  q.requestId = "0123456789abcdef0123456789abcdef";
  q.command = ProxyHostCommand::QueryTrafficBatch;
  // Asks for the same 1024 ids the engine was filled with. The request is built once, so a pass
  // times only the handling and the JSON encoding.
  for (int64_t pid = 1; pid <= 1024; ++pid) q.processIds.push_back(pid);
  for (auto _ : state) {
    HandledRequest h = handleRequest(engine, q);
    benchmark::DoNotOptimize(encodeJson(h.response));
  }
}
BENCHMARK(BM_QueryTrafficBatch1024);

}  // namespace
}  // namespace zundra

BENCHMARK_MAIN();
