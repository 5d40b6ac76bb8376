/*
 * Records driver events, writes them out in batches and reads the resulting daily log files back
 * from a temporary folder. All tests but the last call writeBatch themselves with a fixed time
 * from at, so file names and summary stamps are exact and no writer thread empties the queue in
 * between. The last test runs the real writer and relies on destruction to flush what is left.
 */
#include "proxyhost/driver_event_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/time.h"
#include "support/temp_dir.h"

namespace zundra {
namespace {

using testing::readFile;
using testing::TempDir;

// A UTF-8 byte order mark followed by the title line. It ends in CR LF, while the lines after it
// end in a bare line feed; the exact comparisons below would otherwise see a trailing carriage
// return.
constexpr const char* kHeader = "\xEF\xBB\xBFZUNDRA ProxyHost NetFilter 事件日志 版本=2.1.9\r\n";

// Takes local time at UTC+8 and stores the matching UTC second: 12:00 becomes 04:00 UTC. The
// 7000000 nanoseconds show up as .007 in the stamps.
LocalTime at(int year, int month, int day, int hour = 12) {
  LocalTime t;
  t.offsetSeconds = 8 * 3600;
  t.utc.unixSeconds = unixSecondsFromCivil(year, month, day, hour) - t.offsetSeconds;
  t.utc.nanos = 7000000;
  return t;
}

// Cuts the header off by length without comparing it, so the file must at least be that long, or
// substr throws. Tests that care about the header check it separately.
std::vector<std::string> bodyLines(const std::string& file) {
  std::vector<std::string> v;
  std::string body = file.substr(std::string(kHeader).size());
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    v.push_back(body.substr(start, nl - start));
    start = nl + 1;
  }
  return v;
}

TEST(DriverEventLog, FullQueueDropsAndTheBatchSaysHowMany) {
  TempDir dir;
  DriverEventLog log([&] { return (dir.path() / "Logs").string(); });
  // The queue keeps the first 2048 events and drops the newcomers: 3000 - 2048 = 952. With the
  // line reporting the loss the file has 2049 lines.
  for (int i = 0; i < 3000; ++i) log.record("event " + std::to_string(i));
  log.writeBatch(at(2025, 3, 7));

  std::string file = readFile(dir.path() / "Logs" / "netfilter-events-20250307.log");
  ASSERT_TRUE(file.starts_with(kHeader));
  std::vector<std::string> lines = bodyLines(file);
  ASSERT_EQ(lines.size(), 2049u);
  // record is given no time, so only the shape of an event's stamp can be checked. The summary
  // line takes the batch time and is compared in full.
  std::regex stamped(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} event 0)");
  EXPECT_TRUE(std::regex_match(lines[0], stamped)) << lines[0];
  EXPECT_TRUE(lines[2047].ends_with(" event 2047"));
  EXPECT_EQ(lines[2048], "2025-03-07 12:00:00.007 事件队列已满，累计丢弃 952 条驱动事件");
}

TEST(DriverEventLog, QuietSecondWritesNothing) {
  TempDir dir;
  DriverEventLog log([&] { return (dir.path() / "Logs").string(); });
  log.writeBatch(at(2025, 3, 7));
  std::filesystem::path file = dir.path() / "Logs" / "netfilter-events-20250307.log";
  // The first batch creates the file with its header even when there is nothing to log.
  EXPECT_EQ(readFile(file), kHeader);
  log.writeBatch(at(2025, 3, 7, 13));
  EXPECT_EQ(readFile(file), kHeader) << "not even a time line";
}

TEST(DriverEventLog, CountersFollowTheLinesInTheirOrderAndReset) {
  TempDir dir;
  DriverEventLog log([&] { return (dir.path() / "Logs").string(); });
  log.record("first");
  log.record("second");
  auto& c = log.udpCounters();
  // Each counter gets a different amount, raised in the reverse of the order in which they are
  // written, so a swapped or reordered line shows at once.
  c.creditStalls += 6;
  c.udpCanReceiveCalls += 5;
  c.abandonedBuffers += 4;
  c.noInjectionBuffer += 3;
  c.replyQueueFull += 2;
  log.writeBatch(at(2025, 3, 7));
  log.writeBatch(at(2025, 3, 7));  // all reset: nothing more

  std::vector<std::string> lines = bodyLines(readFile(dir.path() / "Logs" / "netfilter-events-20250307.log"));
  // Two events and five counters. Without the reset the second batch would repeat the counter
  // lines.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_TRUE(lines[0].ends_with(" first"));
  EXPECT_TRUE(lines[1].ends_with(" second"));
  const std::string stamp = "2025-03-07 12:00:00.007";
  EXPECT_EQ(lines[2], stamp + " UDP 回注队列满被拒 2 次（应用答洪峰，属丢弃而非回注，无害）");
  EXPECT_EQ(lines[3], stamp + " UDP 回注缓冲区池空被丢弃 3 条（回调内绝不现场分配，宁可丢一条；后台补充中）");
  EXPECT_EQ(lines[4], stamp + " UDP 回注缓冲区极端过载放弃回收 4 块（仅泄漏内存，绝不复用，安全）");
  EXPECT_EQ(lines[5], stamp + " UDP udpCanReceive(14 号回调) 触发 5 次（出现即表明该驱动版本支持并触发该回调）");
  EXPECT_EQ(lines[6],
            stamp + " UDP 回注因入站信用耗尽且有积压而停 6 次（端点卡在信用闸门；可用 ZUNDRA_UDP_CREDIT=off 回退）");
}

TEST(DriverEventLog, NewDayGoesToANewFileAndExistingFilesAreAppended) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "Logs");
  // An existing file must not get a second header; that would appear as a third line in the body.
  testing::writeFile(dir.path() / "Logs" / "netfilter-events-20250308.log", std::string(kHeader) + "old\n");
  DriverEventLog log([&] { return (dir.path() / "Logs").string(); });
  log.record("day one");
  log.writeBatch(at(2025, 3, 7, 23));
  log.record("day two");
  // Midnight local time is still 16:00 UTC on 7 March, so this also shows that the file is chosen
  // by the local date.
  log.writeBatch(at(2025, 3, 8, 0));

  std::string one = readFile(dir.path() / "Logs" / "netfilter-events-20250307.log");
  std::string two = readFile(dir.path() / "Logs" / "netfilter-events-20250308.log");
  EXPECT_TRUE(one.starts_with(kHeader));
  EXPECT_EQ(bodyLines(one).size(), 1u);
  ASSERT_EQ(bodyLines(two).size(), 2u) << two;
  EXPECT_EQ(bodyLines(two)[0], "old");
  EXPECT_TRUE(bodyLines(two)[1].ends_with(" day two"));
}

TEST(DriverEventLog, UnwritableFolderLosesTheSecondAndRetries) {
  TempDir dir;
  // A plain file named Logs keeps the folder from being created. The batch that fails is
  // discarded, not queued again, which is why only "kept" is found later.
  testing::writeFile(dir.path() / "Logs", "a file where the folder belongs");
  DriverEventLog log([&] { return (dir.path() / "Logs").string(); });
  log.record("lost");
  log.writeBatch(at(2025, 3, 7));
  // With the obstacle gone, the same log object creates the folder and the file on its next batch,
  // so a failure is not remembered.
  std::filesystem::remove(dir.path() / "Logs");
  log.record("kept");
  log.writeBatch(at(2025, 3, 7));
  std::vector<std::string> lines = bodyLines(readFile(dir.path() / "Logs" / "netfilter-events-20250307.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" kept"));
}

TEST(DriverEventLog, WriterWritesOnItsOwnAndOnStop) {
  TempDir dir;
  {
    DriverEventLog log([&] { return (dir.path() / "Logs").string(); });
    log.start();
    // A second start must leave the result unchanged: each event is still written once.
    log.start();
    // Each thread is joined before the next begins, so the events come from four threads in turn.
    // Their 400 events stay below the queue's 2048, so none may be lost.
    for (int t = 0; t < 4; ++t)
      std::thread([&log, t] {
        for (int i = 0; i < 100; ++i) log.record(goFormat("thread %d event %d", t, i));
      }).join();
  }
  std::filesystem::path logs = dir.path() / "Logs";
  ASSERT_TRUE(std::filesystem::is_directory(logs));
  size_t total = 0;
  // Adds up all files in the folder, since a run across midnight can spread the events over two.
  // The log is already destroyed here, so the final flush is included.
  for (const auto& e : std::filesystem::directory_iterator(logs)) total += bodyLines(readFile(e.path())).size();
  EXPECT_EQ(total, 400u);
}

}  // namespace
}  // namespace zundra
