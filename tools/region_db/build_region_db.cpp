// build_region_db: writes the region database from the country ranges (IPv4 and IPv6 CSV files)
// and CLDR's Chinese territory names.
//
//   build_region_db IPV4_CSV IPV6_CSV TERRITORIES_JSON OUTPUT

#include <cstdio>
#include <fstream>
#include <sstream>

#include "region_db_builder.h"

namespace {

// Turns two range CSVs and a JSON of names into one database, built wholly in memory. The output
// is opened only after every parse and the build succeed, so bad input leaves an existing file
// untouched.
bool readAll(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  // An empty file sets failbit on s, not on in, so it still counts as read and yields empty text.
  s << in.rdbuf();
  out = s.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zundra::regiondb;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s IPV4_CSV IPV6_CSV TERRITORIES_JSON OUTPUT\n", argv[0]);
    return 2;
  }
  std::vector<CountryRange> ranges;
  // Either argument may hold either family, since the builder sorts IPv4 first itself.
  for (int i = 1; i <= 2; ++i) {
    std::string text;
    if (!readAll(argv[i], text)) {
      std::fprintf(stderr, "build_region_db: cannot read %s\n", argv[i]);
      return 1;
    }
    auto parsed = parseCountryRanges(text);
    if (!parsed) {
      std::fprintf(stderr, "build_region_db: %s: %s\n", argv[i], parsed.error().text().c_str());
      return 1;
    }
    ranges.insert(ranges.end(), parsed->begin(), parsed->end());
  }
  std::string json;
  if (!readAll(argv[3], json)) {
    std::fprintf(stderr, "build_region_db: cannot read %s\n", argv[3]);
    return 1;
  }
  auto names = parseTerritoryNames(json);
  if (!names) {
    std::fprintf(stderr, "build_region_db: %s: %s\n", argv[3], names.error().text().c_str());
    return 1;
  }
  BuildSummary summary;
  auto file = buildRegionDatabase(std::move(ranges), *names, &summary);
  if (!file) {
    std::fprintf(stderr, "build_region_db: %s\n", file.error().text().c_str());
    return 1;
  }
  std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
  // A failed open is caught here too, as write then fails; flush brings out errors the destructor
  // would swallow.
  if (!out.write(file->data(), static_cast<std::streamsize>(file->size())) || !out.flush()) {
    std::fprintf(stderr, "build_region_db: cannot write %s\n", argv[4]);
    return 1;
  }
  std::printf("build_region_db: %zu ranges, %zu left without a name, %zu nodes, %zu records, %zu bytes\n",
              summary.ranges, summary.unnamed, summary.nodes, summary.records, file->size());
  return 0;
}
