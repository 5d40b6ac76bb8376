#pragma once
// The read-only region database ("zunddb.ipdb"): a binary tree over address bits whose leaves
// point at tab-separated records of place names. Loaded once, then read by any number of
// threads without a lock.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zundra {

inline constexpr std::string_view kUnknownRegion = "未知地区";
inline constexpr std::string_view kRegionDatabaseFileName = "zunddb.ipdb";

// The JSON header of the file; other keys are ignored.
struct ipdbMetadata {
  int64_t IPVersion = 0;  // bit 1: IPv4 tree, bit 2: IPv6 tree
  int64_t NodeCount = 0;
  int64_t TotalSize = 0;
  std::map<std::string, int64_t> Languages;  // language -> index of its first field
  std::vector<std::string> Fields;
};

class IPRegionDatabase {
 public:
  const ipdbMetadata& metadata() const { return metadata_; }

  // The region text of a 4-byte (IPv4) or 16-byte (IPv6 or IPv4-mapped) address, or "未知地区".
  std::string Lookup(std::span<const uint8_t> address) const;

  // The record text a leaf value points at.
  Result<std::string_view> resolve(uint64_t node) const;

 private:
  friend Result<IPRegionDatabase> decodeIPRegionDatabase(std::span<const uint8_t> file);

  uint32_t readChild(uint64_t node, int bit) const;
  bool childInside(uint64_t node, int bit) const { return node * 8 + static_cast<uint64_t>(bit) * 4 + 4 <= data_.size(); }

  ipdbMetadata metadata_;
  std::vector<uint8_t> data_;
  uint64_t v4Offset_ = 0;
  // Positions of the fields of language "CN" within a record's parts; -1 when absent.
  int64_t regionIndex_ = -1;
  int64_t cityIndex_ = -1;
  int64_t countryIndex_ = -1;
};

// Reads and checks the file ("IP 地区库过小", "IP 地区库元数据无效", "IP 地区库元数据无法解析",
// "IP 地区库大小校验失败", "IP 地区库节点越界", or the file system's error).
Result<IPRegionDatabase> LoadIPRegionDatabase(const std::string& path);
// The same checks over the file's bytes.
Result<IPRegionDatabase> decodeIPRegionDatabase(std::span<const uint8_t> file);

}  // namespace zundra
