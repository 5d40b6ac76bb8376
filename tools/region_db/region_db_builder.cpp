#include "region_db_builder.h"

#include <asio/ip/address.hpp>

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "contracts/json.h"

namespace zundra::regiondb {

namespace {

constexpr uint32_t kEmpty = 0;  // node 0 is the root, so no child points at it
constexpr uint32_t kLeaf = 0x80000000u;
constexpr uint32_t kSealed = 0xFFFFFFFFu;  // "no data" that later ranges keep out of
constexpr Address128 kMappedBase = Address128{0xFFFF} << 32;
constexpr std::string_view kFields = R"(["country_name","region_name","city_name"])";

Result<Address128> parseAddress(std::string_view text) {
  std::error_code ec;
  const auto ip = asio::ip::make_address(std::string(trimView(text)), ec);
  if (ec) return Error("bad address: " + std::string(text));
  if (ip.is_v4()) return kMappedBase | ip.to_v4().to_uint();
  Address128 value = 0;
  for (uint8_t b : ip.to_v6().to_bytes()) value = (value << 8) | b;
  return value;
}

bool isMapped(Address128 a) { return (a >> 32) == 0xFFFF; }

class Tree {
 public:
  Tree() { nodes_.push_back({kEmpty, kEmpty}); }

  // Places value on every address of first/len; false when the place is taken.
  bool insert(Address128 first, int length, uint32_t value) {
    uint32_t node = 0;
    for (int depth = 0; depth < length - 1; ++depth) {
      const int bit = static_cast<int>((first >> (127 - depth)) & 1);
      uint32_t child = nodes_[node][bit];
      if (child & kLeaf) return false;
      if (child == kEmpty) {
        child = static_cast<uint32_t>(nodes_.size());
        nodes_.push_back({kEmpty, kEmpty});
        nodes_[node][bit] = child;
      }
      node = child;
    }
    const int bit = static_cast<int>((first >> (128 - length)) & 1);
    const uint32_t child = nodes_[node][bit];
    if (child & kLeaf) return false;
    if (child == kEmpty) {
      nodes_[node][bit] = kLeaf | value;
      return true;
    }
    // A finer part of this block is placed already: the value fills the rest around it.
    fillEmpty(child, value);
    return true;
  }

  // Makes sure the path of the IPv4-mapped prefix exists, for the reader's start-up walk.
  uint32_t ensurePath(Address128 prefix, int length) {
    uint32_t node = 0;
    for (int depth = 0; depth < length; ++depth) {
      const int bit = static_cast<int>((prefix >> (127 - depth)) & 1);
      if (nodes_[node][bit] == kEmpty) {
        nodes_[node][bit] = static_cast<uint32_t>(nodes_.size());
        nodes_.push_back({kEmpty, kEmpty});
      }
      node = nodes_[node][bit];
    }
    return node;
  }

  // Marks every empty place below `node` as "no data" that later values keep out of.
  void seal(uint32_t node) {
    for (int bit = 0; bit < 2; ++bit) {
      const uint32_t child = nodes_[node][bit];
      if (child == kEmpty) nodes_[node][bit] = kSealed;
      else if (!(child & kLeaf)) seal(child);
    }
  }

  const std::vector<std::array<uint32_t, 2>>& nodes() const { return nodes_; }

 private:
  void fillEmpty(uint32_t node, uint32_t value) {
    for (int bit = 0; bit < 2; ++bit) {
      const uint32_t child = nodes_[node][bit];
      if (child == kEmpty) nodes_[node][bit] = kLeaf | value;
      else if (!(child & kLeaf)) fillEmpty(child, value);
    }
  }

  std::vector<std::array<uint32_t, 2>> nodes_;
};

// The largest aligned blocks that make up [first, last].
template <typename Visit>
void forEachPrefix(Address128 first, Address128 last, Visit visit) {
  for (;;) {
    int size = 0;  // log2 of the block
    while (size < 128) {
      const Address128 block = Address128{1} << size;  // size < 128
      if ((first & (block - 1)) != 0) break;  // not aligned to a block this large
      if (first + (block - 1) > last || first + (block - 1) < first) break;
      ++size;
    }
    if (size > 0) --size;
    visit(first, 128 - size);
    const Address128 end = first + ((Address128{1} << size) - 1);
    if (end >= last) return;
    first = end + 1;
  }
}

void putBigEndian32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

}  // namespace

Result<std::vector<CountryRange>> parseCountryRanges(std::string_view csv) {
  std::vector<CountryRange> ranges;
  size_t lineNumber = 0;
  while (!csv.empty()) {
    const size_t end = csv.find('\n');
    std::string_view line = trimView(csv.substr(0, end));
    csv = end == std::string_view::npos ? std::string_view() : csv.substr(end + 1);
    ++lineNumber;
    if (line.empty()) continue;
    auto fields = split(line, ',');
    if (fields.size() != 3) return Error("line " + std::to_string(lineNumber) + ": expected first,last,country");
    auto first = parseAddress(fields[0]);
    auto last = parseAddress(fields[1]);
    if (!first || !last || isMapped(*first) != isMapped(*last) || *last < *first) {
      return Error("line " + std::to_string(lineNumber) + ": bad range");
    }
    ranges.push_back({*first, *last, trim(fields[2])});
  }
  return ranges;
}

Result<std::map<std::string, std::string>> parseTerritoryNames(std::string_view text) {
  // main -> <lang> -> localeDisplayNames -> territories; the first three levels are walked by
  // taking the one key each has that leads down.
  json::Reader r(text);
  std::map<std::string, std::string> names;
  std::string key;
  const std::array<std::string_view, 3> path = {"main", "", "localeDisplayNames"};
  if (auto s = r.beginObject(); !s) return s.error();
  size_t level = 0;
  for (;;) {
    auto more = r.nextKey(key);
    if (!more) return more.error();
    if (!*more) return Error("no territories object");
    const bool descend = level < path.size() ? (path[level].empty() || key == path[level]) : key == "territories";
    if (!descend) {
      if (auto s = r.skipValue(); !s) return s.error();
      continue;
    }
    if (auto s = r.beginObject(); !s) return s.error();
    if (level++ < path.size()) continue;
    std::string code;
    for (;;) {
      auto next = r.nextKey(code);
      if (!next) return next.error();
      if (!*next) return names;
      auto name = r.readString();
      if (!name) return name.error();
      names[code] = std::move(*name);
    }
  }
}

Result<std::string> buildRegionDatabase(std::vector<CountryRange> ranges,
                                        const std::map<std::string, std::string>& names, BuildSummary* summary) {
  BuildSummary local;
  BuildSummary& sum = summary ? *summary : local;
  sum = {};
  // IPv4 first, each family in address order; neighbours of one country become one range.
  std::stable_sort(ranges.begin(), ranges.end(), [](const CountryRange& a, const CountryRange& b) {
    if (isMapped(a.first) != isMapped(b.first)) return isMapped(a.first);
    return a.first < b.first;
  });
  std::vector<CountryRange> merged;
  for (auto& r : ranges) {
    if (!names.contains(r.country)) {
      ++sum.unnamed;
      continue;
    }
    if (!merged.empty() && merged.back().country == r.country && merged.back().last + 1 == r.first &&
        isMapped(merged.back().first) == isMapped(r.first)) {
      merged.back().last = r.last;
      continue;
    }
    merged.push_back(std::move(r));
  }

  // Records: 8 bytes that lead "no data" back to itself, then one record per country.
  std::map<std::string, uint32_t> recordOffsets;
  std::string records(8, '\0');
  Tree tree;
  const uint32_t v4Root = tree.ensurePath(kMappedBase, 96);
  bool v4Sealed = false;
  for (const auto& r : merged) {
    if (!v4Sealed && !isMapped(r.first)) {
      // IPv6 ranges that span ::ffff:0:0/96 leave the IPv4 part as the IPv4 data made it.
      tree.seal(v4Root);
      v4Sealed = true;
    }
    auto [it, fresh] = recordOffsets.try_emplace(r.country, static_cast<uint32_t>(records.size()));
    if (fresh) {
      const std::string text = names.at(r.country) + "\t\t";
      if (text.size() > 0xFFFF) return Error("name too long for " + r.country);
      records.push_back(static_cast<char>(text.size() >> 8));
      records.push_back(static_cast<char>(text.size()));
      records += text;
    }
    bool placed = false;
    forEachPrefix(r.first, r.last, [&](Address128 prefix, int length) {
      placed = tree.insert(prefix, length, it->second) || placed;
    });
    if (placed) ++sum.ranges;
  }

  const auto& nodes = tree.nodes();
  const uint64_t nodeCount = nodes.size();
  if (nodeCount + records.size() >= kLeaf) return Error("database too large");
  std::string data;
  data.reserve(nodeCount * 8 + records.size());
  auto childValue = [&](uint32_t child) -> uint32_t {
    if (child == kEmpty || child == kSealed) return static_cast<uint32_t>(nodeCount);
    if (child & kLeaf) return static_cast<uint32_t>(nodeCount + (child & ~kLeaf));
    return child;
  };
  for (const auto& n : nodes) {
    putBigEndian32(data, childValue(n[0]));
    putBigEndian32(data, childValue(n[1]));
  }
  // The first 8 bytes of the records: the children of the "no data" node point back at it.
  std::string self;
  putBigEndian32(self, static_cast<uint32_t>(nodeCount));
  putBigEndian32(self, static_cast<uint32_t>(nodeCount));
  records.replace(0, 8, self);
  data += records;

  std::string metadata;
  json::Writer w(metadata);
  w.beginObject();
  w.key("ip_version");
  w.value(int64_t{3});
  w.key("node_count");
  w.value(static_cast<int64_t>(nodeCount));
  w.key("total_size");
  w.value(static_cast<int64_t>(data.size()));
  w.key("languages");
  w.beginObject();
  w.key("CN");
  w.value(int64_t{0});
  w.endObject();
  w.key("fields");
  w.raw(kFields);
  w.endObject();

  std::string file;
  file.reserve(4 + metadata.size() + data.size());
  putBigEndian32(file, static_cast<uint32_t>(metadata.size()));
  file += metadata;
  file += data;
  sum.nodes = nodeCount;
  sum.records = recordOffsets.size();
  return file;
}

}  // namespace zundra::regiondb
