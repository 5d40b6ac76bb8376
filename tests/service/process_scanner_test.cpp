#include "service/process_scanner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "common/local_clock.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;
using platform::ProcessMap;

ProcessSnapshot proc(int64_t pid, int64_t ticks, std::string name = "p.exe") {
  return ProcessSnapshot{pid, 1, ticks, std::move(name), "cmd " + std::to_string(pid)};
}

ProcessMap mapOf(std::initializer_list<ProcessSnapshot> list) {
  ProcessMap m;
  for (const auto& p : list) m[p.processId] = p;
  return m;
}

// A scanner over a scripted sequence of snapshots, recording every event.
struct ScannerFixture {
  testing::TempDir logs;
  std::shared_ptr<FileLogger> logger =
      std::make_shared<FileLogger>([this] { return logs.str(); }, [] { return localNow(); });
  std::mutex mu;
  std::deque<Result<ProcessMap>> script;
  std::atomic<int> captures{0};
  std::vector<ProcessChange> events;

  ProcessScanner scanner{logger, 1h,
                         [this](std::stop_token, const ProcessChange& c) {
                           std::lock_guard lock(mu);
                           events.push_back(c);
                         },
                         [this]() -> Result<ProcessMap> {
                           ++captures;
                           std::lock_guard lock(mu);
                           if (script.empty()) return ProcessMap{};
                           Result<ProcessMap> r = script.front();
                           if (script.size() > 1) script.pop_front();
                           return r;
                         }};

  std::vector<ProcessChange> scan(Result<ProcessMap> next) {
    {
      std::lock_guard lock(mu);
      script = {std::move(next)};
      events.clear();
    }
    scanner.scanOnce(std::stop_token{});
    std::lock_guard lock(mu);
    return events;
  }
  std::string log() {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(logs.path())) all += testing::readFile(e.path().string());
    return all;
  }
};

size_t lastStopIndex(const std::vector<ProcessChange>& ev) {
  size_t last = 0;
  for (size_t i = 0; i < ev.size(); ++i)
    if (!ev[i].started) last = i + 1;
  return last;
}
size_t firstStartIndex(const std::vector<ProcessChange>& ev) {
  for (size_t i = 0; i < ev.size(); ++i)
    if (ev[i].started) return i + 1;
  return ev.size() + 1;
}

TEST(ProcessScanner, DiffsSuccessiveSnapshots) {
  ScannerFixture f;
  // First scan: every running process is new.
  auto first = f.scan(mapOf({proc(10, 100), proc(11, 110), proc(12, 120, "old.exe")}));
  ASSERT_EQ(first.size(), 3u);
  for (const auto& e : first) EXPECT_TRUE(e.started);

  EXPECT_TRUE(f.scan(mapOf({proc(10, 100), proc(11, 110), proc(12, 120, "old.exe")})).empty());

  // 11 ended, 13 started, 12 was reused by a new process, and 10's creation time became
  // unreadable (a different identity as far as the diff can tell).
  auto ev = f.scan(mapOf({proc(10, 0), proc(12, 999, "new.exe"), proc(13, 130)}));
  struct Want {
    bool started;
    ProcessSnapshot process;
  };
  const std::vector<Want> want{
      {false, proc(10, 100)}, {false, proc(11, 110)}, {false, proc(12, 120, "old.exe")},
      {true, proc(10, 0)},    {true, proc(12, 999, "new.exe")}, {true, proc(13, 130)},
  };
  ASSERT_EQ(ev.size(), want.size());
  EXPECT_LT(lastStopIndex(ev), firstStartIndex(ev)) << "every stop precedes every start";
  for (const Want& w : want) {
    bool found = false;
    for (const auto& e : ev) found |= e.started == w.started && e.process == w.process;
    EXPECT_TRUE(found) << (w.started ? "start " : "stop ") << w.process.processId;
  }
}

TEST(ProcessScanner, FailedSnapshotReportsNothingAndKeepsThePreviousOne) {
  ScannerFixture f;
  f.scan(mapOf({proc(1, 10), proc(2, 20)}));
  EXPECT_TRUE(f.scan(Error("创建进程快照失败: open /proc: permission denied")).empty());
  EXPECT_NE(f.log().find("[WARN] 进程快照失败，下一周期重试。\n创建进程快照失败: open /proc: permission denied\n"),
            std::string::npos)
      << f.log();

  // The next good snapshot is compared with the last good one.
  auto ev = f.scan(mapOf({proc(1, 10), proc(3, 30)}));
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].started, false);
  EXPECT_EQ(ev[0].process, proc(2, 20));
  EXPECT_EQ(ev[1].started, true);
  EXPECT_EQ(ev[1].process, proc(3, 30));
}

TEST(ProcessScanner, FailureThrownByTheSnapshotIsLoggedLikeAFailedSnapshot) {
  ScannerFixture f;
  ProcessScanner throwing(f.logger, 1h, [](std::stop_token, const ProcessChange&) { FAIL(); },
                          []() -> Result<ProcessMap> { throw std::runtime_error("boom"); });
  throwing.scanOnce(std::stop_token{});
  EXPECT_NE(f.log().find("进程快照失败，下一周期重试。\nboom\n"), std::string::npos);
}

TEST(ProcessScanner, RunScansRepeatedlyAndEndsPromptlyOnStop) {
  ScannerFixture f;
  f.script = {mapOf({proc(1, 10)})};
  ProcessScanner fast(f.logger, 5ms, [](std::stop_token, const ProcessChange&) {},
                      [&f]() -> Result<ProcessMap> {
                        ++f.captures;
                        return ProcessMap{};
                      });
  {
    std::jthread runner([&](std::stop_token stop) { fast.Run(stop); });
    while (f.captures < 3) std::this_thread::sleep_for(1ms);
  }  // request_stop + join: returns although the scanner is between ticks

  // With an interval of an hour, Run scans once at start and then only waits; stopping it
  // must not wait for the next tick.
  f.captures = 0;
  std::jthread slow([&](std::stop_token stop) { f.scanner.Run(stop); });
  // Until the start scan's change has been handed on, not just captured: a stop before that
  // may drop it.
  const auto handedOn = [&f] {
    std::lock_guard lock(f.mu);
    return !f.events.empty();
  };
  while (!handedOn()) std::this_thread::sleep_for(1ms);
  slow.request_stop();
  slow.join();
  EXPECT_EQ(f.captures, 1);
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_TRUE(f.events[0].started);
}

}  // namespace
}  // namespace zundra
