// The region database builder: known ranges come back with their Chinese names through the
// service's own reader, and the file passes the reader's size and bounds checks.
#include <gtest/gtest.h>

#include <asio/ip/address.hpp>

#include "region_db_builder.h"
#include "service/region_database.h"

namespace zundra::regiondb {
namespace {

// ZZ has no entry here, which is what makes its range in the IPv4 list unnamed.
constexpr std::string_view kNames = R"({"main":{"zh":{"identity":{"language":"zh"},
  "localeDisplayNames":{"territories":{"AU":"澳大利亚","CN":"中国","JP":"日本","US":"美国"}}}}})";

constexpr std::string_view kIPv4 =
    "1.0.0.0,1.0.0.255,AU\n"
    "1.0.1.0,1.0.3.255,CN\n"
    "1.0.4.0,1.0.7.255,CN\n"  // joins the range before it
    "8.8.8.0,8.8.8.255,US\n"
    "9.0.0.0,9.0.0.255,ZZ\n"  // no name: left out
    "223.255.255.0,255.255.255.255,JP\n";
constexpr std::string_view kIPv6 =
    "2001:4860::,2001:4860:ffff:ffff:ffff:ffff:ffff:ffff,US\n"
    "2408:8000::,2408:8fff:ffff:ffff:ffff:ffff:ffff:ffff,CN\n"
    "::,::1:0:0:0,JP\n";  // covers the IPv4 part, which keeps its own values

std::string lookup(const IPRegionDatabase& db, const std::string& text) {
  const auto ip = asio::ip::make_address(text);
  if (ip.is_v4()) return db.Lookup(ip.to_v4().to_bytes());
  return db.Lookup(ip.to_v6().to_bytes());
}

TEST(RegionDatabaseBuilder, KnownRangesReadBackWithTheirNames) {
  auto v4 = parseCountryRanges(kIPv4);
  auto v6 = parseCountryRanges(kIPv6);
  auto names = parseTerritoryNames(kNames);
  // Stops the test here, because all three results are dereferenced below.
  ASSERT_TRUE(v4 && v6 && names);
  EXPECT_EQ(names->size(), 4u);
  // Both families go to the builder in one list that is not in address order: the IPv6 range
  // starting at :: comes after 2408:8000:: and before the IPv4 ranges.
  auto ranges = *v6;
  ranges.insert(ranges.end(), v4->begin(), v4->end());
  BuildSummary summary;
  auto file = buildRegionDatabase(ranges, *names, &summary);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(summary.unnamed, 1u);
  // Eight named input ranges carry only four different names, and four records are expected.
  EXPECT_EQ(summary.records, 4u);

  auto db = decodeIPRegionDatabase({reinterpret_cast<const uint8_t*>(file->data()), file->size()});
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(db->metadata().IPVersion, 3);

  const struct {
    const char* address;
    const char* region;
  } cases[] = {
      {"1.0.0.0", "澳大利亚"},        {"1.0.0.255", "澳大利亚"},     {"1.0.1.0", "中国"},
      {"1.0.7.255", "中国"},          {"1.0.8.0", "未知地区"},       {"8.8.8.8", "美国"},
      {"8.8.9.0", "未知地区"},        {"9.0.0.1", "未知地区"},       {"255.255.255.255", "日本"},
      {"::ffff:1.0.2.3", "中国"},     {"2001:4860::8888", "美国"},   {"2408:8000::1", "中国"},
      {"2408:9000::", "未知地区"},    {"::1", "日本"},               {"2a00::1", "未知地区"},
      {"::ffff:9.0.0.1", "未知地区"}, {"::fffe:0:1", "日本"},         {"::1:0:0:0", "日本"},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(*db, c.address), c.region) << c.address;

  // One byte more or less fails the reader's size check.
  std::string longer = *file + '\0';
  EXPECT_FALSE(decodeIPRegionDatabase({reinterpret_cast<const uint8_t*>(longer.data()), longer.size()}));
  EXPECT_FALSE(decodeIPRegionDatabase({reinterpret_cast<const uint8_t*>(file->data()), file->size() - 1}));
}

TEST(RegionDatabaseBuilder, RefusesMalformedInput) {
  // The inputs fail for different reasons: a missing country column, an end before its start, two
  // address families in one range, and text that is no address. The names fail both as valid JSON
  // without the zh entry and as broken JSON.
  EXPECT_FALSE(parseCountryRanges("1.0.0.0,1.0.0.255\n"));
  EXPECT_FALSE(parseCountryRanges("1.0.0.9,1.0.0.1,CN\n"));
  EXPECT_FALSE(parseCountryRanges("1.0.0.0,::1,CN\n"));
  EXPECT_FALSE(parseCountryRanges("one,two,CN\n"));
  EXPECT_FALSE(parseTerritoryNames(R"({"main":{}})"));
  EXPECT_FALSE(parseTerritoryNames("["));
}

}  // namespace
}  // namespace zundra::regiondb
