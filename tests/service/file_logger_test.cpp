/*
 * Checks the text log by writing records through a logger whose directory and clock are callbacks,
 * then reading the files back and comparing bytes. The fixture's clock is a plain field: a test
 * sets it, writes, and so decides both the time stamp and the file the record lands in. Further
 * tests cover directories that can't be used, the default location taken from the environment, and
 * several threads sharing one logger.
 */
#include "service/file_logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "common/local_clock.h"

namespace zundra {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

// The UTF-8 byte order mark, three bytes long. It is expected once, at the very start of a file.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Takes the wall clock time and subtracts the offset to get UTC. For example 10:11:12 with an
// offset of 28800 seconds is stored as 02:11:12 UTC, and the logger must add the offset back to
// print 10:11:12.
LocalTime at(int year, int month, int day, int hour, int minute, int second, int nanos, int offsetSeconds) {
  LocalTime t;
  t.utc.unixSeconds = unixSecondsFromCivil(year, month, day, hour, minute, second) - offsetSeconds;
  t.utc.nanos = nanos;
  t.offsetSeconds = offsetSeconds;
  return t;
}

// The logger's callbacks capture this and read tmp and now on demand, so both are declared before
// it, and assigning to now affects the next record.
struct LoggerFixture {
  TempDir tmp;
  // 123456700 nanoseconds print as .1234567, since the stamp has seven decimals.
  LocalTime now = at(2025, 3, 7, 10, 11, 12, 123456700, 8 * 3600);
  FileLogger logger{[this] { return tmp.str(); }, [this] { return now; }};
  std::string file(const std::string& date) const { return readFile(tmp.file("service-" + date + ".log")); }
};

TEST(FileLogger, RecordFormat) {
  LoggerFixture f;
  f.logger.Info("服务已启动。");
  f.logger.write(kLogError, "数据库无法打开，正在备份并重建。", Error("disk I/O error"));
  // A zero offset is printed as Z and not as +00:00.
  f.now = at(2025, 3, 7, 10, 11, 13, 0, 0);
  f.logger.Warn("无偏移。");
  // 5 nanoseconds are below the seventh decimal and come out as .0000000. The offset of -19800
  // seconds must print as -05:30, with the sign applied to hours and minutes together.
  f.now = at(2025, 3, 7, 10, 11, 14, 5, -(5 * 3600 + 30 * 60));
  f.logger.Fail("负偏移。");
  EXPECT_EQ(f.file("20250307"), std::string(kBom) +
                                    "[2025-03-07T10:11:12.1234567+08:00] [INFO] 服务已启动。\n"
                                    "[2025-03-07T10:11:12.1234567+08:00] [ERROR] 数据库无法打开，正在备份并重建。\n"
                                    "disk I/O error\n"
                                    "[2025-03-07T10:11:13.0000000Z] [WARN] 无偏移。\n"
                                    "[2025-03-07T10:11:14.0000000-05:30] [ERROR] 负偏移。\n");
}

TEST(FileLogger, ByteOrderMarkOnlyOnEmptyFiles) {
  LoggerFixture f;
  // A file that exists but is empty still gets the mark; one with content must be appended to
  // without a mark in its middle.
  testing::writeFile(f.tmp.file("service-20250307.log"), "");
  testing::writeFile(f.tmp.file("service-20250308.log"), "earlier\n");
  f.logger.Info("a");
  // 01:00 on the 8th at +08:00 is 17:00 UTC on the 7th, so the record reaches the second file only
  // if the local date is used.
  f.now = at(2025, 3, 8, 1, 0, 0, 0, 8 * 3600);
  f.logger.Info("b");
  EXPECT_EQ(f.file("20250307").substr(0, 3), kBom);
  EXPECT_EQ(f.file("20250308").substr(0, 8), "earlier\n");
  EXPECT_EQ(f.file("20250308").find(kBom), std::string::npos);
}

TEST(FileLogger, LocalMidnightStartsANewFile) {
  LoggerFixture f;
  // Both moments fall on 31 December in UTC (15:59:59 and 16:00:00), so only the local date can
  // put them in different files.
  f.now = at(2025, 12, 31, 23, 59, 59, 999999900, 8 * 3600);
  f.logger.Info("old year");
  f.now = at(2026, 1, 1, 0, 0, 0, 0, 8 * 3600);
  f.logger.Info("new year");
  EXPECT_EQ(f.file("20251231"), std::string(kBom) + "[2025-12-31T23:59:59.9999999+08:00] [INFO] old year\n");
  EXPECT_EQ(f.file("20260101"), std::string(kBom) + "[2026-01-01T00:00:00.0000000+08:00] [INFO] new year\n");
}

TEST(FileLogger, UnwritableDirectoryIsSilent) {
  TempDir tmp;
  // A regular file stands where a directory is needed, so "Logs" can't be created below it. The
  // record is dropped and the file stays as it was.
  testing::writeFile(tmp.file("blocker"), "x");
  FileLogger logger([&] { return tmp.file("blocker") + "/Logs"; }, [] { return localNow(); });
  logger.Info("lost");
  EXPECT_EQ(readFile(tmp.file("blocker")), "x");
  // The directory callback itself throws. The test passes when nothing escapes from Info, because
  // logging must not bring down its caller.
  FileLogger throwing([]() -> std::string { throw std::runtime_error("boom"); }, [] { return localNow(); });
  throwing.Info("lost too");
}

TEST(FileLogger, DefaultLoggerWritesUnderDataDirectoryLogs) {
  TempDir tmp;
  testing::ScopedEnv env;
  // Set before the logger is constructed, so that the default directory resolves inside the temp
  // directory.
  env.set("ZUNDRA2_DATA_DIR", tmp.str());
  FileLogger logger;
  logger.Info("hello");
  std::string path = tmp.str() + "/Logs/service-" + formatCompactDate(localNow()) + ".log";
  std::string content = readFile(path);
  ASSERT_FALSE(content.empty()) << path;
  EXPECT_EQ(content.substr(0, 3), kBom);
  EXPECT_NE(content.find("] [INFO] hello\n"), std::string::npos);
}

TEST(FileLogger, ConcurrentRecordsNeverInterleave) {
  LoggerFixture f;
  constexpr int kThreads = 6, kRecords = 200;
  {
    // The threads join when this scope ends, so the file is complete before it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Each thread writes a letter of its own, 300 times over, as both message and error text.
        // Bytes of another record inside a line would then be seen.
        std::string payload(300, static_cast<char>('a' + t));
        for (int i = 0; i < kRecords; ++i) f.logger.write(kLogWarn, payload, Error(payload));
      });
  }
  std::string content = f.file("20250307");
  ASSERT_EQ(content.substr(0, 3), kBom);
  EXPECT_EQ(content.find(kBom, 3), std::string::npos);
  const std::string prefix = "[2025-03-07T10:11:12.1234567+08:00] [WARN] ";
  // Walks the file from behind the mark. A record is the prefix and two lines of 301 bytes; the
  // first letter after the prefix tells what the rest must be.
  size_t pos = 3, records = 0;
  while (pos < content.size()) {
    ASSERT_EQ(content.compare(pos, prefix.size(), prefix), 0) << "at byte " << pos;
    pos += prefix.size();
    char c = content[pos];
    std::string line = std::string(300, c) + "\n";
    ASSERT_EQ(content.compare(pos, line.size(), line), 0);
    ASSERT_EQ(content.compare(pos + line.size(), line.size(), line), 0) << "error line follows its message";
    pos += 2 * line.size();
    ++records;
  }
  // 6 threads with 200 records each give 1200, so no record was lost either.
  EXPECT_EQ(records, static_cast<size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace zundra
