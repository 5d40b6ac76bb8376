// The region database shipped in Data/: load time of the file and lookups per second on one
// core (IPv4 and IPv6 addresses spread over the whole space).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include "service/region_database.h"

namespace {

const zundra::IPRegionDatabase* database() {
  static const auto db = zundra::LoadIPRegionDatabase(ZUNDRA_REGION_DATABASE);
  if (!db) {
    std::fprintf(stderr, "bench_region: %s (scripts/setup.sh fetches the data)\n", db.error().text().c_str());
    std::exit(2);
  }
  return &*db;
}

template <size_t N>
std::vector<std::array<uint8_t, N>> addresses(size_t count, bool globalUnicast) {
  std::mt19937_64 random(42);
  std::vector<std::array<uint8_t, N>> out(count);
  for (auto& a : out) {
    for (auto& b : a) b = static_cast<uint8_t>(random());
    if (globalUnicast) a[0] = static_cast<uint8_t>(0x20 | (a[0] & 0x0F));  // 2000::/4, where the data is
  }
  return out;
}

void BM_LoadFile(benchmark::State& state) {
  for (auto _ : state) {
    auto db = zundra::LoadIPRegionDatabase(ZUNDRA_REGION_DATABASE);
    benchmark::DoNotOptimize(db);
  }
}
BENCHMARK(BM_LoadFile)->Unit(benchmark::kMillisecond);

template <size_t N>
void BM_Lookup(benchmark::State& state) {
  const auto* db = database();
  const auto list = addresses<N>(1 << 16, N == 16);
  size_t i = 0;
  for (auto _ : state) {
    auto region = db->Lookup(list[i++ & (list.size() - 1)]);
    benchmark::DoNotOptimize(region);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup<4>)->Name("BM_LookupIPv4");
BENCHMARK(BM_Lookup<16>)->Name("BM_LookupIPv6");

}  // namespace

BENCHMARK_MAIN();
