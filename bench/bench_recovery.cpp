// Recovery of the proxy host and the traffic loop, with the real periods, in a runtime built
// from its parts over a private folder; the scripted proxy host as a real child over the real
// control pipe.
//  - kill -9 of the proxy host with 100 games assigned: time until every game is frozen, and
//    until the new proxy host has all 100 assignments and every game runs again.
//  - the traffic loop with 1000 assignments on its real one-second beat: the service's CPU
//    time per second of loop (the proxy host's own CPU is not counted: it is another process).
// Prints figures; never fails on a figure.
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/node_store.h"
#include "service/service_runtime.h"
#include "service/traffic_loop.h"
#include "support/host_record.h"
#include "support/log_reader.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

namespace {

using namespace std::chrono_literals;
using namespace zundra;
using Clock = std::chrono::steady_clock;

constexpr int kGames = 100;
constexpr int kTrafficAssignments = 1000;

// User plus system time of all threads in this process; children are not in RUSAGE_SELF. Only the
// difference of two calls is meaningful here.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Polls every 2 ms, so times taken through it are no finer than that plus the run time of `pred`.
// The last check after the deadline catches a condition that came true during the final sleep.
// `pred` runs many times and may keep state between calls.
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// The folders and the environment are declared first and so outlive the runtime and the games,
// which are destroyed in reverse order.
void recoveryAfterKill() {
  testing::TempDir data, pipes, programs;
  testing::ScopedEnv env;
  const std::string record = data.file("host-requests.log");
  // Set before the parts and the runtime are built, so that these start out with the private
  // folders and the fake host.
  env.set("ZUNDRA2_DATA_DIR", data.str())
      .set("ZUNDRA2_PIPE_DIR", pipes.str())
      .set("ZUNDRA_NO_IPV6_TOGGLE", "1")
      .set("ZUNDRA2_PROXY_HOST", ZUNDRA_FAKE_PROXY_HOST)
      .set("FAKE_PROXY_HOST_MODE", "normal")
      .set("FAKE_PROXY_HOST_RECORD", record);
  ServiceRuntimeParts parts = testing::runtimePartsIn(data.str());
  ProfileSettings settings;
  // Ten windows per node and 100 / 10 = 10 nodes give 100 places, exactly one per game. Change
  // kGames, this value and the node loop together. Settings and nodes are saved through `parts`,
  // so this must come before the move into the runtime.
  settings.windowsPerNode = 10;
  settings.isActive = true;
  (void)parts.store->SaveSettings(settings);
  std::vector<NodeRecord> nodes;
  for (int i = 0; i < kGames / 10; ++i) {
    NodeRecord n;
    n.id = std::to_string(i + 1);
    n.enabled = true;
    n.host = "127.0.0.1";
    n.port = 20000 + i;
    n.protocol = "socks5";
    nodes.push_back(n);
  }
  (void)parts.store->SaveNodes(nodes);
  auto runtime = NewServiceRuntime(std::move(parts));
  if (!runtime) {
    std::printf("recovery: runtime failed: %s\n", runtime.error().text().c_str());
    return;
  }
  (void)(*runtime)->Start(std::stop_token());
  std::vector<std::unique_ptr<testing::ChildProcess>> games;
  std::vector<int64_t> pids;
  for (int i = 0; i < kGames; ++i) {
    auto game = testing::startProcessHelperNamed(programs.str(), "MuMuVMMHeadless.exe", {"sleep"});
    // A failed start ends the loop early. From here on pids.size() is the number of games, not
    // kGames.
    if (!game) break;
    pids.push_back(game->pid());
    games.push_back(std::move(game));
  }
  // On a time-out this prints the shortfall and the measurement still goes on.
  if (!waitUntil([&] { return (*runtime)->allocator().Assignments().size() == pids.size(); }, 60s)) {
    std::printf("recovery: only %zu of %zu games assigned\n", (*runtime)->allocator().Assignments().size(), pids.size());
  }
  const int64_t host = testing::startedHostPid(testing::readServiceLog(data.str()));
  // Counted before the kill, so that the replacement can be told apart: with 1 launch so far, the
  // requests read below are those of launch 2.
  const size_t launches = testing::countHostLaunches(record);
  // Compares the process state letters of Linux: 'T' is stopped, 'S' is sleeping, which is how a
  // running game looks because the helper only sleeps.
  auto allIn = [&](char state) {
    for (int64_t pid : pids) {
      if (testing::procState(pid) != state) return false;
    }
    return true;
  };

  const Clock::time_point killed = Clock::now();
  ::kill(static_cast<pid_t>(host), SIGKILL);
  double frozenMs = -1;
  bool done = waitUntil(
      [&] {
        // Keeps the first poll that finds all games stopped at once. If they resume between two
        // polls, the value stays -1 and the output says so.
        if (frozenMs < 0 && allIn('T')) frozenMs = msSince(killed);
        // Right after the kill the games are still in 'S', not yet frozen, so this alone does not
        // prove recovery; the assignments at the new host below must be complete too. Checking it
        // first also avoids reading the record while games are stopped.
        if (!allIn('S')) return false;
        // A set, so an assignment sent twice for one process counts once.
        std::set<int64_t> added;
        for (const auto& r : testing::onlyCommand(testing::readHostRequests(record, launches + 1),
                                                  ProxyHostCommand::AddAssignment)) {
          added.insert(r.processId);
        }
        return added.size() == pids.size();
      },
      60s);
  // After a time-out this is about 60000 ms, and the line is marked NOT REACHED.
  const double resumedMs = msSince(killed);
  std::printf("recovery games %zu\n", pids.size());
  std::printf("recovery kill_to_all_frozen_ms %.1f%s\n", frozenMs, frozenMs < 0 ? " (not seen: resumed first)" : "");
  std::printf("recovery kill_to_all_replayed_and_resumed_ms %.1f%s (target <= 3000)\n", resumedMs,
              done ? "" : " NOT REACHED");
  std::printf("recovery health \"%s\"\n", (*runtime)->proxyHost().getHealth().message.c_str());
  (*runtime)->Close();
}

// Runs the traffic loop alone, with a real supervisor and fake host but an allocator filled by
// hand. Ids 1 to 1000 stand for processes that are never started.
void trafficLoopCost() {
  testing::TempDir data, pipes;
  testing::ScopedEnv env;
  env.set("ZUNDRA2_DATA_DIR", data.str())
      .set("ZUNDRA2_PIPE_DIR", pipes.str())
      .set("ZUNDRA_NO_IPV6_TOGGLE", "1")
      .set("ZUNDRA2_PROXY_HOST", ZUNDRA_FAKE_PROXY_HOST)
      .set("FAKE_PROXY_HOST_MODE", "normal");
  auto logger = testing::loggerIn(data.str());
  auto supervisor = ProxyHostSupervisor::Create(logger);
  if (Status started = supervisor->Start(std::stop_token()); !started) {
    std::printf("traffic: proxy host failed: %s\n", started.error().text().c_str());
    return;
  }
  AllocationEngine allocator;
  NodeRecord node;
  node.id = "1";
  for (int64_t pid = 1; pid <= kTrafficAssignments; ++pid) {
    ProcessSnapshot p;
    p.processId = pid;
    p.creationTimeUtcTicks = pid;
    p.processName = "MuMuVMMHeadless.exe";
    allocator.Commit(p, node, 0);
  }
  TrafficLoop loop(logger, allocator, *supervisor, ProxyHostTimings{});
  constexpr int kSeconds = 10;
  std::stop_source stop;
  // Taken after the host's start and the commits, so that setup is not counted.
  const double cpuBefore = cpuSeconds();
  const Clock::time_point began = Clock::now();
  {
    // The block's end joins the thread, so the CPU time read after it covers the loop's whole run.
    std::jthread running([&] { loop.trafficLoop(stop.get_token()); });
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds) + 500ms);  // ten passes
    stop.request_stop();
  }
  const double cpu = cpuSeconds() - cpuBefore;
  // Divides by the time really passed, not by kSeconds: 0.042 s of CPU over 10.5 s gives 4.0 ms
  // per second.
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  // The pass count is worked out from the last process, taking 1000 bytes sent as one pass: 10000
  // bytes print 10. A missing assignment prints -1.
  auto sample = allocator.FindByPID(kTrafficAssignments);
  std::printf("traffic assignments %d passes %lld\n", kTrafficAssignments,
              sample ? static_cast<long long>(sample->bytesSent / 1000) : -1LL);
  std::printf("traffic service_cpu_ms_per_second %.3f (target <= 5)\n", cpu * 1000.0 / seconds);
  (void)supervisor->Stop(std::stop_token());
}

}  // namespace

// The CPU spent in the first test does not reach the second figure, which is a difference. The
// exit code is 0 even when a test gave up early.
int main() {
  recoveryAfterKill();
  trafficLoopCost();
  return 0;
}
