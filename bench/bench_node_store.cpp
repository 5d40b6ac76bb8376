// Saving and loading 1000 nodes through the SQLite store with synchronous=FULL, passwords
// protected and unprotected on the way. The database lives in a fresh folder under the system
// temp directory (set TMPDIR to measure another disk).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/ids.h"
#include "platform/environment.h"
#include "service/node_store.h"
#include "common/local_clock.h"

namespace zundra {
namespace {

namespace fs = std::filesystem;

// The values depend only on i, so each run stores the same data. Odd ids are shadowsocks and even
// ones socks5; ports run from 1081 to 2079, and id 1000 wraps to 1080.
std::vector<NodeRecord> thousandNodes() {
  std::vector<NodeRecord> nodes;
  for (int i = 1; i <= 1000; ++i) {
    NodeRecord n;
    n.id = std::to_string(i);
    n.enabled = true;
    n.host = "node" + std::to_string(i) + ".example.net";
    n.port = 1080 + i % 1000;
    n.username = "user" + std::to_string(i);
    n.password = "secret-password-" + std::to_string(i);
    n.region = "中国 广东 深圳";
    n.expiresOn = DateOnly{2027, 12, 31};
    n.simulatorNumbers = std::to_string(i);
    n.macAddress = "02-11-22-33-44-55";
    n.lastLatencyMs = 35;
    n.lastHealth = "正常";
    n.protocol = i % 2 ? "shadowsocks" : "socks5";
    n.method = "aes-256-gcm";
    nodes.push_back(std::move(n));
  }
  return nodes;
}

// Gives each benchmark function call its own database, log folder and key path under one new
// directory, so runs share no stored data.
struct Bench {
  fs::path dir = fs::temp_directory_path() / ("zundra-bench-" + newID());
  std::shared_ptr<NodeStore> store;
  Bench() {
    fs::create_directories(dir / "logs");
    (void)platform::SetEnv("ZUNDRA2_MACHINE_KEY", (dir / "machine.key").string());
    // The folder is captured by copy, so the logger does not depend on this object's lifetime.
    auto logger = std::make_shared<FileLogger>([d = dir] { return (d / "logs").string(); }, [] { return localNow(); });
    store = NewNodeStore(logger, (dir / "zundra.db").string()).value();
  }
  // The store is closed before its files are deleted. The error_code overload keeps a failed
  // removal from throwing out of the destructor.
  ~Bench() {
    (void)store->Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The first save fills an empty database; later ones save the same list over the rows already
// there.
void BM_SaveNodes1000(benchmark::State& state) {
  Bench b;
  const auto nodes = thousandNodes();
  for (auto _ : state) {
    if (!b.store->SaveNodes(nodes).ok()) state.SkipWithError("save failed");
  }
}
// Real time is used because waiting for the disk takes no CPU time and would otherwise not show.
BENCHMARK(BM_SaveNodes1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Load1000(benchmark::State& state) {
  Bench b;
  if (!b.store->SaveNodes(thousandNodes()).ok()) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto loaded = b.store->Load();
    // The count check keeps a partial load from passing as a fast one.
    if (!loaded.ok() || loaded->nodes.size() != 1000) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_Load1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zundra

BENCHMARK_MAIN();
