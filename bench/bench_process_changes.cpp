// The service program end to end, as a desktop client and a busy machine drive it: the real
// Zundra.Service as a child process, the real pipe, a scripted proxy host that records when it
// received each request.
//  - SaveNodes of 1000 nodes over the pipe: round-trip time (store write, normalization,
//    snapshot and its JSON both ways).
//  - 1000 emulator processes started at once with 200 nodes of 5 windows each: time from each
//    process's creation until the proxy host received its AddAssignment, and the service's CPU
//    time per decision over the burst (scanner included).
// Prints figures; never fails on a figure.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "client/service_pipe_client.h"
#include "contracts/host_protocol.h"
#include "platform/process.h"
#include "support/child_process.h"
#include "support/child_program.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace zundra;
using Clock = std::chrono::steady_clock;

constexpr int kTargets = 1000;
constexpr int kNodes = 200;

std::vector<NodeRecord> nodeList(int count) {
  std::vector<NodeRecord> nodes;
  for (int i = 0; i < count; ++i) {
    NodeRecord n;
    n.enabled = true;
    n.host = "127.0.0.1";
    n.port = 20000 + i;
    n.username = "user" + std::to_string(i);
    n.password = "secret-" + std::to_string(i);
    n.protocol = "socks5";
    nodes.push_back(std::move(n));
  }
  return nodes;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// User plus system CPU time of a process, in milliseconds.
double cpuMs(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// process id -> unix nanoseconds at which the proxy host read its AddAssignment.
std::unordered_map<int64_t, int64_t> assignmentsReceived(const std::string& record) {
  std::unordered_map<int64_t, int64_t> out;
  std::ifstream in(record);
  std::string line;
  while (std::getline(in, line)) {
    size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    ProxyHostRequest request;
    if (!decodeJson(std::string_view(line).substr(blank + 1), request).ok()) continue;
    if (request.command != ProxyHostCommand::AddAssignment) continue;
    out.emplace(request.processId, std::stoll(line.substr(0, blank)));
  }
  return out;
}

}  // namespace

int main() {
  testing::TempDir data, pipes, programs;
  const std::string record = data.file("host-requests.log");
  const std::string emulator = programs.file("MuMuVMMHeadless.exe");
  std::filesystem::copy_file(ZUNDRA_PROCESS_HELPER, emulator);
  testing::ChildProgram service(ZUNDRA_SERVICE_BINARY, {},
                                {{"ZUNDRA2_DATA_DIR", data.str()},
                                 {"ZUNDRA2_PIPE_DIR", pipes.str()},
                                 {"ZUNDRA2_PROXY_HOST", ZUNDRA_FAKE_PROXY_HOST},
                                 {"FAKE_PROXY_HOST_RECORD", record},
                                 {"ZUNDRA_NO_IPV6_TOGGLE", "1"},
                                 {"INVOCATION_ID", std::nullopt},
                                 {"NOTIFY_SOCKET", std::nullopt},
                                 {"ZUNDRA2_PARENT_PID", std::nullopt}});
  ::setenv("ZUNDRA2_PIPE_DIR", pipes.str().c_str(), 1);
  auto client = ServicePipeClient::connect(20s);
  if (!client) {
    std::fprintf(stderr, "cannot reach the service: %s\n", client.error().text().c_str());
    return 1;
  }
  // SaveNodes of 1000 nodes, end to end.
  std::vector<double> saveMs;
  for (int round = 0; round < 7; ++round) {
    auto began = Clock::now();
    auto answer = client->SaveNodes(nodeList(1000));
    saveMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    if (!answer || !answer->success) {
      std::fprintf(stderr, "SaveNodes failed: %s\n", answer ? answer->message.c_str() : answer.error().text().c_str());
      return 1;
    }
  }
  std::printf("SaveNodes 1000 nodes over the pipe: median %.1f ms, best %.1f ms, worst %.1f ms (7 rounds)\n",
              percentile(saveMs, 0.5), percentile(saveMs, 0), percentile(saveMs, 1));

  // 200 nodes of 5 windows each, proxying on.
  ProfileSettings settings;
  settings.windowsPerNode = 5;
  auto prepared = client->SaveNodes(nodeList(kNodes));
  auto configured = client->SaveSettings(settings);
  auto activated = client->Activate();
  if (!prepared || !prepared->success || !configured || !configured->success || !activated || !activated->success) {
    std::fprintf(stderr, "setting up failed: %s\n", activated ? activated->message.c_str() : "no answer");
    return 1;
  }
  std::this_thread::sleep_for(1s);  // the first scans after activation settle

  const int64_t servicePid = service.pid();
  const double cpuBefore = cpuMs(servicePid);
  const auto burstBegan = Clock::now();
  auto launcher = testing::ChildProcess::start(ZUNDRA_PROCESS_HELPER, {"spawn", std::to_string(kTargets), emulator});
  if (!launcher || launcher->readLine() != std::to_string(launcher->pid()) || launcher->readLine() != "ready") {
    std::fprintf(stderr, "cannot start the emulator processes\n");
    return 1;
  }
  const double startedWithinMs = std::chrono::duration<double, std::milli>(Clock::now() - burstBegan).count();

  std::unordered_map<int64_t, int64_t> received;
  const auto giveUp = Clock::now() + 60s;
  while (Clock::now() < giveUp) {
    received = assignmentsReceived(record);
    if (static_cast<int>(received.size()) >= kTargets) break;
    std::this_thread::sleep_for(20ms);
  }
  const double burstMs = std::chrono::duration<double, std::milli>(Clock::now() - burstBegan).count();
  const double cpuDuring = cpuMs(servicePid) - cpuBefore;

  // Creation time of each emulator process, read by the platform's own snapshot.
  auto running = platform::CaptureProcesses();
  std::vector<double> latencyMs;
  if (running) {
    for (const auto& [pid, process] : *running) {
      auto it = received.find(pid);
      if (it == received.end() || process.processName != "MuMuVMMHeadless.exe") continue;
      const int64_t createdNs = unixNanosFromTicks(process.creationTimeUtcTicks);
      latencyMs.push_back(static_cast<double>(it->second - createdNs) / 1e6);
    }
  }
  std::printf("%d emulator processes started within %.0f ms; %zu assignments received by the proxy host "
              "(%zu matched to running processes) after %.0f ms\n",
              kTargets, startedWithinMs, received.size(), latencyMs.size(), burstMs);
  std::printf("creation -> AddAssignment received: p50 %.0f ms, p90 %.0f ms, p99 %.0f ms, max %.0f ms\n",
              percentile(latencyMs, 0.5), percentile(latencyMs, 0.9), percentile(latencyMs, 0.99),
              percentile(latencyMs, 1));
  std::printf("service CPU during the burst: %.0f ms, %.3f ms per decision (scanner included)\n", cpuDuring,
              cpuDuring / kTargets);

  auto deactivated = client->Deactivate();
  if (deactivated && deactivated->success) std::printf("Deactivate: %s\n", deactivated->message.c_str());
  platform::KillTree(launcher->pid());
  (void)launcher->wait();
  service.signal(SIGTERM);
  (void)service.waitExit(20s);
  return 0;
}
