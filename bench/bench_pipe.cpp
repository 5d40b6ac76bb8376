// GetSnapshot round trips over the service pipe: a real socket, the framing, the JSON of a busy
// machine's snapshot (1000 assignments), and the pipe server's client tasks. One client, then
// eight at once; items_per_second is the round-trip rate over all clients.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "sample_snapshot.h"
#include "service/pipe_client.h"
#include "service/pipe_server.h"

namespace {

using namespace zundra;

// One server for the whole run, on a private pipe directory; the log goes there too.
class Server {
 public:
  Server() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zundra-bench-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    ::setenv("ZUNDRA2_PIPE_DIR", dir_.c_str(), 1);
    auto logger = std::make_shared<FileLogger>([d = dir_] { return d; }, &LocalTime::now);
    // What the runtime answers to GetSnapshot: a fresh copy of the state in every answer.
    server_ = std::make_unique<ServicePipeServer>(logger, [this](std::stop_token, const ServiceRequest& r) {
      ServiceResponse a;
      a.requestId = r.requestId;
      a.success = true;
      a.snapshot = snapshot_;
      return a;
    });
    runner_ = std::jthread([this](std::stop_token stop) { server_->Run(stop); });
  }
  ~Server() {
    runner_ = {};
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
  ServiceSnapshot snapshot_ = bench::bigSnapshot();
  std::unique_ptr<ServicePipeServer> server_;
  std::jthread runner_;
};

// `decode`: the client also decodes every answer, as the desktop client does; without it the
// client only reads the answer's bytes (the first answer is checked in full), which measures the
// service side alone.
void roundTrips(benchmark::State& state, bool decode) {
  static Server server;
  static std::atomic<int64_t> nextId{0};
  auto client = ServicePipeClient::Open(std::chrono::seconds(10));
  if (!client) {
    state.SkipWithError(client.error().text().c_str());
    return;
  }
  ServiceRequest request;
  request.version = ProtocolVersion;
  request.command = ServiceCommand::GetSnapshot;
  request.requestId = "check-" + std::to_string(nextId++);
  auto first = client->RoundTrip(request);
  if (!first || !first->snapshot || first->snapshot->assignments.size() != 1000) {
    state.SkipWithError(first ? "incomplete answer" : first.error().text().c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    request.requestId = std::to_string(nextId++);  // never a repeated id
    if (decode) {
      auto answer = client->RoundTrip(request);
      if (!answer || !answer->snapshot) {
        state.SkipWithError(answer ? "no snapshot" : answer.error().text().c_str());
        break;
      }
      continue;
    }
    Status sent = WriteMessage(client->pipe(), request);
    auto body = sent ? ReadFrame(client->pipe()) : Result<std::string>(sent.error());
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

}  // namespace

BENCHMARK_MAIN();
