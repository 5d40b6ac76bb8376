// The region database reader on hand-laid files: every loading error, the tree walk, and how a
// record becomes a region text.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "service/region_database.h"
#include "support/temp_dir.h"

namespace zundra {
namespace {

// Lays out region database files in memory and checks how they load and what they answer. A file
// is a 4-byte big-endian metadata length, the JSON metadata, then a data area of 8-byte tree nodes
// (two 32-bit children each) followed by the records. SmallFile assembles a complete file with
// adjustable records, decode loads it, and the tests either compare the loading error or walk the
// tree by address. Damage inside a record shows up only when that record is resolved, not at
// loading.
void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

std::string withMetadata(const std::string& metadata, const std::string& data) {
  std::string file;
  // The prefix counts the metadata alone; the reader takes what follows it as the data area.
  put32(file, static_cast<uint32_t>(metadata.size()));
  return file + metadata + data;
}

// Two tree nodes: node 0 sends bit 0 (all of IPv4, and IPv6 below 8000::) to node 1 and bit 1 to
// record B; node 1 sends bit 0 to record A and bit 1 to "no data". The record area starts with
// the 8 bytes of the "no data" node.
struct SmallFile {
  // Six tab-separated parts: three for EN from index 0 and three for CN from index 3, each in the
  // order country, region, city. The offsets come from languages below.
  std::string recordA = "Japan\t\t\t日本\t东京\t新宿";
  std::string recordB = "Australia\t\t\t澳大利亚\t\t";
  int64_t ipVersion = 3;
  std::string languages = R"({"EN":0,"CN":3})";

  std::string bytes() const {
    const uint32_t nodes = 2;
    std::string records;
    // A child equal to node_count means "no data". By the leaf rule it maps to offset 2 + 7 * 2 =
    // 16, just behind the two nodes, so these 8 bytes keep real records from starting there.
    put32(records, nodes);
    put32(records, nodes);
    const uint32_t a = static_cast<uint32_t>(records.size());
    // Each record starts with its text length in two bytes, high byte first, counted in UTF-8
    // bytes and not characters.
    records.push_back(static_cast<char>(recordA.size() >> 8));
    records.push_back(static_cast<char>(recordA.size()));
    records += recordA;
    const uint32_t b = static_cast<uint32_t>(records.size());
    records.push_back(static_cast<char>(recordB.size() >> 8));
    records.push_back(static_cast<char>(recordB.size()));
    records += recordB;
    std::string data;
    put32(data, 1);
    // Record offsets are relative to the record area, and adding the node count turns them into
    // leaf values. Record A sits at 8, so its leaf is 10 and maps to data offset 10 + 14 = 24: 16
    // bytes of nodes plus the 8 reserved ones.
    put32(data, nodes + b);
    put32(data, nodes + a);
    put32(data, nodes);
    data += records;
    // total_size is the length of the data area only, so it can be filled in before the metadata's
    // own length is known.
    const std::string meta = R"({"ip_version":)" + std::to_string(ipVersion) + R"(,"node_count":2,"total_size":)" +
                             std::to_string(data.size()) + R"(,"languages":)" + languages +
                             R"(,"fields":["country_name","region_name","city_name"],"build":1})";
    return withMetadata(meta, data);
  }
};

// Tests pass temporary strings and look up addresses afterwards, so they rely on the database not
// pointing back into these bytes.
Result<IPRegionDatabase> decode(const std::string& file) {
  return decodeIPRegionDatabase({reinterpret_cast<const uint8_t*>(file.data()), file.size()});
}

std::string lookup(const IPRegionDatabase& db, std::vector<uint8_t> address) { return db.Lookup(address); }

// Success becomes the word "loaded", which lets a good file share the table with the failing ones.
std::string errorOf(const std::string& file) {
  auto db = decode(file);
  return db ? std::string("loaded") : db.error().text();
}

TEST(RegionDatabase, LoadingErrors) {
  // Both children of the single node are 1, the node count, so they mean "no data" and the file is
  // valid without any record.
  const std::string goodMeta = R"({"ip_version":1,"node_count":1,"total_size":8})";
  std::string oneNode;
  put32(oneNode, 1);
  put32(oneNode, 1);
  std::string danglingChild;  // node 0 points at node 1, which the data area lacks
  put32(danglingChild, 1);
  put32(danglingChild, 2);
  // Strings with zero bytes are given an explicit size, or they would end at the first zero. The
  // overlong case claims 5 bytes of metadata with 4 behind the prefix. The child case has a
  // total_size matching its 8 bytes, so it passes the size check and reaches the node check.
  const struct {
    const char* name;
    std::string file;
    const char* error;
  } cases[] = {
      {"seven bytes", std::string(7, '\0'), "IP 地区库过小"},
      {"metadata length 0", std::string(8, '\0'), "IP 地区库元数据无效"},
      {"metadata longer than the file", std::string("\0\0\0\x05{}{}", 8), "IP 地区库元数据无效"},
      {"metadata not JSON", withMetadata("{nope", oneNode), "IP 地区库元数据无法解析"},
      {"metadata of the wrong type", withMetadata(R"({"node_count":"1"})", oneNode), "IP 地区库元数据无法解析"},
      {"no nodes", withMetadata(R"({"ip_version":1,"node_count":0,"total_size":8})", oneNode),
       "IP 地区库大小校验失败"},
      {"one byte longer", withMetadata(goodMeta, oneNode + "x"), "IP 地区库大小校验失败"},
      {"one byte shorter", withMetadata(goodMeta, oneNode.substr(1)), "IP 地区库大小校验失败"},
      {"child beyond the data", withMetadata(R"({"ip_version":1,"node_count":2,"total_size":8})", danglingChild),
       "IP 地区库节点越界"},
      {"a good file", withMetadata(goodMeta, oneNode), "loaded"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.file), c.error) << c.name;
}

TEST(RegionDatabase, MissingFileIsTheFileSystemsError) {
  testing::TempDir dir;
  auto db = LoadIPRegionDatabase(dir.str() + "/zunddb.ipdb");
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().text().find("zunddb.ipdb"), std::string::npos);
}

TEST(RegionDatabase, LookupsWalkTheTreeAndJoinRegionAndCity) {
  SmallFile small;
  auto db = decode(small.bytes());
  ASSERT_TRUE(db) << db.error().text();
  // 0x40 starts with bits 0 and 1, so it passes node 0 and ends at "no data" in node 1; 0x80
  // starts with bit 1 and reaches record B straight from node 0. An address of an odd length is
  // answered as unknown, not as an error.
  const struct {
    const char* name;
    std::vector<uint8_t> address;
    const char* region;
  } cases[] = {
      {"IPv4, region and city joined", {8, 8, 8, 8}, "东京新宿"},
      {"IPv4-mapped IPv6 is IPv4", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4}, "东京新宿"},
      {"IPv6 with the first bit set: country only", {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "澳大利亚"},
      {"IPv6 to no data", {0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "未知地区"},
      {"five bytes", {1, 2, 3, 4, 5}, "未知地区"},
      {"no bytes", {}, "未知地区"},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(*db, c.address), c.region) << c.name;
}

TEST(RegionDatabase, RecordsAndVersions) {
  // ip_version acts as a bit mask: 1 for IPv4, 2 for IPv6, 3 for both. Blanks count as empty when
  // choosing between region and country, yet a region that is used keeps its leading blank.
  // Without CN the parts are read from index 0, whatever offset the other language states: index 3
  // of that record holds nothing.
  const struct {
    const char* name;
    SmallFile file;
    std::vector<uint8_t> address;
    const char* region;
  } cases[] = {
      {"IPv6 in an IPv4-only file", {.ipVersion = 1}, {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "未知地区"},
      {"IPv4 in an IPv6-only file", {.ipVersion = 2}, {8, 8, 8, 8}, "未知地区"},
      {"region and city blank: the country", {.recordA = "x\t\t\t日本\t \t"}, {8, 8, 8, 8}, "日本"},
      {"everything blank", {.recordA = "x\t\t\t \t\t"}, {8, 8, 8, 8}, "未知地区"},
      {"region kept untrimmed", {.recordA = "x\t\t\t日本\t 东京\t"}, {8, 8, 8, 8}, " 东京"},
      {"fewer parts than fields", {.recordA = "x\t\t\t日本"}, {8, 8, 8, 8}, "日本"},
      {"no CN: the first language", {.recordA = "日本\t大阪\t\t", .languages = R"({"EN":3})"}, {8, 8, 8, 8}, "大阪"},
  };
  for (const auto& c : cases) {
    auto db = decode(c.file.bytes());
    ASSERT_TRUE(db) << c.name;
    EXPECT_EQ(lookup(*db, c.address), c.region) << c.name;
  }
}

TEST(RegionDatabase, DamagedRecordsAreUnknown) {
  SmallFile small;
  auto db = decode(small.bytes());
  ASSERT_TRUE(db);
  const uint64_t nodes = 2;
  const uint64_t dataSize = 2 * 8 + 8 + 2 + small.recordA.size() + 2 + small.recordB.size();
  // A leaf value maps to data offset value + 7 * node_count.
  auto past = db->resolve(dataSize - 7 * nodes - 1);
  // The value above maps to offset dataSize - 1, where only one of the two length bytes is left.
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text(), "IP 地区库记录越界");
  // Cut to 32 bits this value would be 0 and map to offset 14, inside the data, so the bounds
  // check has to work on the full 64 bits.
  auto huge = db->resolve(uint64_t{1} << 40);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "IP 地区库记录越界");

  // A record whose length runs past the end: the last record claims one byte more.
  std::string file = small.bytes();
  // Record B's text ends the file, so the byte just before it is the low byte of its length.
  // Adding 1 to 26 causes no carry.
  const size_t lengthAt = file.size() - small.recordB.size() - 1;
  file[lengthAt] = static_cast<char>(file[lengthAt] + 1);
  auto damaged = decode(file);
  ASSERT_TRUE(damaged);
  const uint64_t recordB = 8 + 2 + small.recordA.size();
  auto record = damaged->resolve(nodes + recordB);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().text(), "IP 地区库记录损坏");
  // Lookup turns the record error into the unknown text; this address leads to record B.
  EXPECT_EQ(lookup(*damaged, {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "未知地区");
}

}  // namespace
}  // namespace zundra
