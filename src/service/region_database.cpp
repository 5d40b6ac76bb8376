/*
 * Turns the bytes of a region file into a tree in memory and walks it one address bit at a time.
 * The file holds a 4-byte length, that many bytes of JSON metadata, then the data block: 8-byte
 * nodes followed by length-prefixed text records. Decoding checks the sizes and works out the IPv4
 * entry node and field positions once, and look-ups then only read them. A look-up that fails at
 * some step gives the unknown-region text, not an error.
 */
#include "service/region_database.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "base/strings.h"
#include "contracts/json.h"

namespace zundra {

namespace {

// Far above any real database; a larger file is refused before it is read.
constexpr uint64_t kMaxFileSize = uint64_t{1} << 30;
constexpr std::string_view kLanguage = "CN";

// The first byte weighs most: 00 00 01 2C gives 300. The caller must guarantee four readable
// bytes.
uint32_t readBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Keys may come in any order. A missing one keeps its default, so an absent node_count stays 0 and
// the caller's size check refuses the file.
Result<ipdbMetadata> decodeMetadata(std::string_view text) {
  ipdbMetadata m;
  json::Reader r(text);
  if (auto s = r.beginObject(); !s) return s.error();
  std::string key;
  for (;;) {
    auto more = r.nextKey(key);
    if (!more) return more.error();
    if (!*more) break;
    if (key == "ip_version" || key == "node_count" || key == "total_size") {
      auto v = r.readInt64();
      if (!v) return v.error();
      (key == "ip_version" ? m.IPVersion : key == "node_count" ? m.NodeCount : m.TotalSize) = *v;
    } else if (key == "languages") {
      if (auto s = r.beginObject(); !s) return s.error();
      std::string language;
      for (;;) {
        auto next = r.nextKey(language);
        if (!next) return next.error();
        if (!*next) break;
        auto v = r.readInt64();
        if (!v) return v.error();
        m.Languages[language] = *v;
      }
    } else if (key == "fields") {
      if (auto s = r.beginArray(); !s) return s.error();
      for (;;) {
        auto next = r.nextElement();
        if (!next) return next.error();
        if (!*next) break;
        auto v = r.readString();
        if (!v) return v.error();
        m.Fields.push_back(std::move(*v));
      }
    } else if (auto s = r.skipValue(); !s) {
      return s.error();
    }
  }
  if (auto s = r.finish(); !s) return s.error();
  return m;
}

// Gives the part number within a record, not within the field list: with a CN base of 3 and
// city_name at position 1 the result is 4. A missing language counts as base 0.
int64_t fieldIndex(const ipdbMetadata& m, std::string_view name) {
  auto it = std::find(m.Fields.begin(), m.Fields.end(), name);
  if (it == m.Fields.end()) return -1;
  auto language = m.Languages.find(std::string(kLanguage));
  const int64_t base = language == m.Languages.end() ? 0 : language->second;
  const int64_t position = it - m.Fields.begin();
  // A negative or absurd base from the file simply finds no part.
  if (base < 0 || base > (int64_t{1} << 40)) return -1;
  return base + position;
}

// Part `index` of a tab-separated text; empty when there are fewer parts.
std::string_view part(std::string_view text, int64_t index) {
  // An absent field arrives as -1 and yields empty text. For index 2 of three one-letter parts,
  // begin moves 0, 2, 4; index 3 finds no further tab.
  if (index < 0) return {};
  size_t begin = 0;
  for (int64_t i = 0; i < index; ++i) {
    size_t tab = text.find('\t', begin);
    if (tab == std::string_view::npos) return {};
    begin = tab + 1;
  }
  size_t end = text.find('\t', begin);
  return text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

}  // namespace

Result<IPRegionDatabase> decodeIPRegionDatabase(std::span<const uint8_t> file) {
  if (file.size() < 8) return Error("IP 地区库过小");
  const uint64_t metaLength = readBigEndian32(file.data());
  // The 8-byte minimum above keeps this subtraction from wrapping.
  if (metaLength == 0 || metaLength > file.size() - 4) return Error("IP 地区库元数据无效");
  auto meta = decodeMetadata({reinterpret_cast<const char*>(file.data()) + 4, metaLength});
  if (!meta) return Error("IP 地区库元数据无法解析");
  // The sizes must add up exactly: 300 bytes of metadata and a total_size of 5000 need a file of
  // 5304. A negative total is refused before the cast could make it huge.
  if (meta->NodeCount <= 0 || meta->TotalSize < 0 ||
      file.size() != static_cast<uint64_t>(meta->TotalSize) + metaLength + 4) {
    return Error("IP 地区库大小校验失败");
  }

  IPRegionDatabase db;
  db.metadata_ = std::move(*meta);
  db.data_.assign(file.begin() + 4 + static_cast<ptrdiff_t>(metaLength), file.end());
  const uint64_t nodeCount = static_cast<uint64_t>(db.metadata_.NodeCount);
  // The IPv4 part of the tree hangs below ::ffff:0:0/96: 80 zero bits, then 16 one bits.
  uint64_t node = 0;
  // The walk can end early on a leaf, which then becomes v4Offset_; IPv4 look-ups skip their loop
  // and go straight to that record.
  for (int i = 0; i < 96 && node < nodeCount; ++i) {
    const int bit = i >= 80 ? 1 : 0;
    if (!db.childInside(node, bit)) return Error("IP 地区库节点越界");
    node = db.readChild(node, bit);
  }
  db.v4Offset_ = node;
  db.regionIndex_ = fieldIndex(db.metadata_, "region_name");
  db.cityIndex_ = fieldIndex(db.metadata_, "city_name");
  db.countryIndex_ = fieldIndex(db.metadata_, "country_name");
  return db;
}

Result<IPRegionDatabase> LoadIPRegionDatabase(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return Error("open " + path + ": " + std::strerror(errno));
  const std::streamoff size = in.tellg();
  if (size < 0) return Error("read " + path + ": cannot tell its size");
  if (static_cast<uint64_t>(size) > kMaxFileSize) return Error("IP 地区库大小校验失败");
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return Error("read " + path + ": short read");
  return decodeIPRegionDatabase(bytes);
}

uint32_t IPRegionDatabase::readChild(uint64_t node, int bit) const {
  // The two 4-byte children lie side by side: node 5, bit 1 reads bytes 44 to 47. Nothing is
  // checked here, so childInside must come first.
  return readBigEndian32(data_.data() + node * 8 + static_cast<uint64_t>(bit) * 4);
}

Result<std::string_view> IPRegionDatabase::resolve(uint64_t node) const {
  const uint64_t nodeCount = static_cast<uint64_t>(metadata_.NodeCount);
  // node + 7 * node_count, checked before it could overflow.
  if (nodeCount > data_.size() || node > data_.size()) return Error("IP 地区库记录越界");
  // Leaf values count on from node_count, while records start after 8 * node_count bytes. With 100
  // nodes, leaf 130 is 30 bytes into the records, at 830.
  const uint64_t offset = node + 7 * nodeCount;
  if (offset + 2 > data_.size()) return Error("IP 地区库记录越界");
  const uint64_t length = (uint64_t{data_[offset]} << 8) | data_[offset + 1];
  if (offset + 2 + length > data_.size()) return Error("IP 地区库记录损坏");
  // The view points into data_ and must not outlive it.
  return std::string_view(reinterpret_cast<const char*>(data_.data()) + offset + 2, length);
}

std::string IPRegionDatabase::Lookup(std::span<const uint8_t> address) const {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  std::span<const uint8_t> bits;
  if (address.size() == 4) {
    bits = address;
  } else if (address.size() == 16 && std::memcmp(address.data(), kMappedPrefix, 12) == 0) {
    // A mapped address shrinks to its last four bytes, so the IPv4 flag and entry node apply to
    // it.
    bits = address.subspan(12);
  } else if (address.size() == 16) {
    bits = address;
  } else {
    return std::string(kUnknownRegion);
  }
  const bool v4 = bits.size() == 4;
  if ((metadata_.IPVersion & (v4 ? 1 : 2)) == 0) return std::string(kUnknownRegion);

  const uint64_t nodeCount = static_cast<uint64_t>(metadata_.NodeCount);
  uint64_t node = v4 ? v4Offset_ : 0;
  for (size_t i = 0; i < bits.size() * 8 && node <= nodeCount; ++i) {
    // Most significant bit first: i = 9 takes byte 1 shifted right by 6.
    const int bit = (bits[i / 8] >> (7 - i % 8)) & 1;
    if (!childInside(node, bit)) return std::string(kUnknownRegion);
    node = readChild(node, bit);
  }
  if (node <= nodeCount) return std::string(kUnknownRegion);
  auto record = resolve(node);
  if (!record) return std::string(kUnknownRegion);

  // Region and city are joined without a separator; the country serves only when both are blank.
  std::string candidate(part(*record, regionIndex_));
  candidate += part(*record, cityIndex_);
  if (trimView(candidate).empty()) candidate = part(*record, countryIndex_);
  if (trimView(candidate).empty()) return std::string(kUnknownRegion);
  return candidate;
}

}  // namespace zundra
