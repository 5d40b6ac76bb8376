// GetSnapshot round trips over the service pipe: a real socket, the framing, the runtime's
// request handling and snapshot of a busy machine (1000 assignments) with its JSON, and the pipe
// server's client tasks. One client, then
// eight at once; items_per_second is the round-trip rate over all clients.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "sample_snapshot.h"
#include "client/service_pipe_client.h"
#include "service/pipe_server.h"
#include "service/service_runtime.h"
#include "core/allocation.h"

namespace {

using namespace zundra;

// One service runtime holding a busy machine's state (200 nodes, 1000 assignments), served by
// a pipe server on a private pipe directory for the whole run; data and log go there too.
class Server {
 public:
  Server() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zundra-bench-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    ::setenv("ZUNDRA2_PIPE_DIR", dir_.c_str(), 1);
    ::setenv("ZUNDRA2_DATA_DIR", dir_.c_str(), 1);
    auto made = NewServiceRuntime();
    if (!made) {
      std::fprintf(stderr, "runtime: %s\n", made.error().text().c_str());
      return;
    }
    runtime_ = *made;
    const ServiceSnapshot sample = bench::bigSnapshot();
    runtime_->configuration().setNodes(sample.nodes);
    AllocationEngine& engine = runtime_->allocator();
    for (const AssignmentSnapshot& a : sample.assignments) {
      ProcessSnapshot p{a.process.processId, a.parentProcessId, a.process.creationTimeUtcTicks, a.processName, ""};
      engine.Commit(p, sample.nodes[static_cast<size_t>(std::stoi(a.nodeId) - 1)], a.detectionLatencyMs, a.state);
      engine.UpdateTraffic(a.process.processId, a.bytesSent, a.bytesReceived, true, "");
    }
    server_ = std::make_unique<ServicePipeServer>(
        std::make_shared<FileLogger>(),
        [rt = runtime_](std::stop_token stop, const ServiceRequest& r) { return rt->handleRequest(stop, r); });
    runner_ = std::jthread([this](std::stop_token stop) { server_->Run(stop); });
  }
  ServiceRuntime* runtime() { return runtime_.get(); }

  ~Server() {
    runner_ = {};
    if (runtime_) runtime_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
  std::shared_ptr<ServiceRuntime> runtime_;
  std::unique_ptr<ServicePipeServer> server_;
  std::jthread runner_;
};

// `decode`: the client also decodes every answer, as the desktop client does; without it the
// client only reads the answer's bytes (the first answer is checked in full), which measures the
// service side alone.
double residentMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

Server& server() {
  static Server s;
  return s;
}

void roundTrips(benchmark::State& state, bool decode) {
  (void)server();
  static std::atomic<int64_t> nextId{0};
  auto client = ServicePipeClient::connect(std::chrono::seconds(10));
  if (!client) {
    state.SkipWithError(client.error().text().c_str());
    return;
  }
  ServiceRequest request;
  request.version = ProtocolVersion;
  request.command = ServiceCommand::GetSnapshot;
  request.requestId = "check-" + std::to_string(nextId++);
  auto first = client->roundTrip(request);
  if (!first || !first->snapshot || first->snapshot->assignments.size() != 1000) {
    state.SkipWithError(first ? "incomplete answer" : first.error().text().c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    request.requestId = std::to_string(nextId++);  // never a repeated id
    if (decode) {
      auto answer = client->roundTrip(request);
      if (!answer || !answer->snapshot) {
        state.SkipWithError(answer ? "no snapshot" : answer.error().text().c_str());
        break;
      }
      continue;
    }
    auto body = client->roundTripText(encodeJson(request));
    if (!body) {
      state.SkipWithError(body.error().text().c_str());
      break;
    }
    bytes = body->size();
  }
  state.SetItemsProcessed(state.iterations());
  if (!decode) state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_GetSnapshotRoundTrip(benchmark::State& state) { roundTrips(state, false); }
void BM_GetSnapshotRoundTripDecoded(benchmark::State& state) { roundTrips(state, true); }
BENCHMARK(BM_GetSnapshotRoundTrip)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetSnapshotRoundTripDecoded)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The service's share of one round trip without the pipe: handleRequest (snapshot and cache)
// and the answer's JSON.
void BM_GetSnapshotHandling(benchmark::State& state) {
  ServiceRuntime* runtime = server().runtime();
  if (runtime == nullptr) {
    state.SkipWithError("no runtime");
    return;
  }
  ServiceRequest request;
  request.version = ProtocolVersion;
  request.command = ServiceCommand::GetSnapshot;
  int64_t n = 0;
  for (auto _ : state) {
    request.requestId = "handling-" + std::to_string(n++);
    std::string json = encodeJson(runtime->handleRequest({}, request));
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations());
  // Every answer stays in the repeated-id cache until 256 newer ones push it out.
  state.counters["rss_MiB"] = residentMiB();
}
BENCHMARK(BM_GetSnapshotHandling)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
