// The region database file the build supplies: well-known ranges read back as Chinese country
// names, and the process-wide database beside the program, with the file real, damaged or
// missing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "service/app_paths.h"
#include "service/host_region.h"
#include "support/temp_dir.h"

namespace zundra {
namespace {

namespace fs = std::filesystem;

// Tests lookups by host text against the real database file, first inside this process and then
// through a separate probe program. The in-process tests pass the database explicitly, loaded once
// by realDatabase. The fixture gives the probe a folder of its own, so each test decides which
// database lies beside it, and every run is a new process that has to find and load that file
// again.
const IPRegionDatabase& realDatabase() {
  static const auto db = LoadIPRegionDatabase(ZUNDRA_REGION_DATABASE);
  if (!db) {
    ADD_FAILURE() << "the build supplies no region database (" << db.error().text()
                  << "): scripts/setup.sh fetches its data";
    // Without a loaded database there is nothing to return a reference to, so the whole test
    // program ends here.
    std::abort();
  }
  return *db;
}

TEST(RegionFile, WellKnownAddresses) {
  const auto& db = realDatabase();
  // The hosts cover plain IPv4, IPv6 with and without brackets, and IPv4-mapped IPv6, which must
  // get the region of the IPv4 address inside it.
  const struct {
    const char* host;
    const char* region;
  } cases[] = {
      {"8.8.8.8", "美国"},
      {"1.0.1.1", "中国"},
      {"114.114.114.114", "中国"},
      {"202.12.27.33", "日本"},
      {"1.1.1.1", "澳大利亚"},
      {"::ffff:223.5.5.5", "中国"},
      {"2001:4860:4860::8888", "美国"},
      {"[2408:8000::1]", "中国"},
      {"[2a00:1450:4001::1]", "爱尔兰"},
      {"0.0.0.1", "未知地区"},
      {"[::1]", "未知地区"},
  };
  for (const auto& c : cases) EXPECT_EQ(LookupHostRegion(std::stop_token(), c.host, &db), c.region) << c.host;
}

TEST(RegionFile, NoDatabaseIsUnknownEverywhere) {
  EXPECT_EQ(LookupHostRegion(std::stop_token(), "8.8.8.8", nullptr), "未知地区");
  EXPECT_EQ(LookupHostRegion(std::stop_token(), "[2408:8000::1]", nullptr), "未知地区");
}

// A copy of the probe program in a folder of its own, with Data/zunddb.ipdb as the case wants.
class DefaultDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // copy_file does not create folders, so both levels must exist first.
    fs::create_directories(tmp.path() / "app" / "Data");
    fs::copy_file(ZUNDRA_REGION_PROBE, tmp.path() / "app" / "region_probe");
  }
  std::string database() const { return (tmp.path() / "app" / "Data" / "zunddb.ipdb").string(); }
  std::string run() {
    testing::ScopedEnv env;
    // Points the probe's data folder into the temporary one, where logWritten looks for logs.
    env.set("ZUNDRA2_DATA_DIR", tmp.file("data"));
    const std::string out = tmp.file("out.txt");
    // The shell sees the probe's path as $0 and the output file as $1. Quoting both keeps paths
    // with blanks whole, and the quoted brackets are not taken as a file pattern.
    auto rc = runHidden(std::stop_token(), "/bin/sh",
                        {"-c", "\"$0\" 8.8.8.8 '[2408:8000::1]' 1.0.1.1 > \"$1\"",
                         (tmp.path() / "app" / "region_probe").string(), out});
    EXPECT_TRUE(rc.ok() && *rc == 0);
    return testing::readFile(out);
  }
  bool logWritten() const {
    const fs::path logs = tmp.path() / "data" / "Logs";
    return fs::exists(logs) && !fs::is_empty(logs);
  }
  testing::TempDir tmp;
};

TEST_F(DefaultDatabaseTest, RealFileBesideTheProgram) {
  fs::copy_file(ZUNDRA_REGION_DATABASE, database());
  EXPECT_EQ(run(), "美国\n中国\n中国\n");
}

TEST_F(DefaultDatabaseTest, DamagedOrMissingFileIsUnknownWithoutALogLine) {
  fs::copy_file(ZUNDRA_REGION_DATABASE, database());
  // The extra byte makes the data area longer than the metadata's total_size, so loading fails.
  std::ofstream(database(), std::ios::binary | std::ios::app) << '\0';  // one byte longer
  EXPECT_EQ(run(), "未知地区\n未知地区\n未知地区\n");
  EXPECT_FALSE(logWritten());

  fs::remove(database());
  EXPECT_EQ(run(), "未知地区\n未知地区\n未知地区\n");
  EXPECT_FALSE(logWritten());
}

}  // namespace
}  // namespace zundra
