// Encode and decode of a snapshot of a busy machine; the desktop client asks for one every
// second.
#include <benchmark/benchmark.h>

#include "contracts/service_protocol.h"
#include "sample_snapshot.h"

namespace {

// The snapshot is built once, outside the timed loop, so an iteration covers the encoding and the
// freeing of its string. json_bytes reports the length of the last output.
void BM_SnapshotEncode(benchmark::State& state) {
  auto snap = zundra::bench::bigSnapshot();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = zundra::encodeJson(snap);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotEncode)->Unit(benchmark::kMicrosecond);

void BM_SnapshotDecode(benchmark::State& state) {
  std::string text = zundra::encodeJson(zundra::bench::bigSnapshot());
  for (auto _ : state) {
    // A new snapshot each time keeps a decode from starting on vectors the previous one filled;
    // making and destroying it is timed too.
    zundra::ServiceSnapshot back;
    auto st = zundra::decodeJson(text, back);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_SnapshotDecode)->Unit(benchmark::kMicrosecond);

// The intermediate JSON string is a temporary, so its allocation and release count here as well.
void BM_SnapshotEncodeDecode(benchmark::State& state) {
  auto snap = zundra::bench::bigSnapshot();
  for (auto _ : state) {
    zundra::ServiceSnapshot back;
    auto st = zundra::decodeJson(zundra::encodeJson(snap), back);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_SnapshotEncodeDecode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
