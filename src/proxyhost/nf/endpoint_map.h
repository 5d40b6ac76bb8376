#pragma once
// UDP endpoint id → process id, read and written by callbacks on many threads at once: a few
// independently locked shards keep those threads apart.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace zundra::nf {

class EndpointMap {
 public:
  void store(uint64_t endpoint, int64_t pid) {
    Shard& s = shard(endpoint);
    std::lock_guard lock(s.mu);
    s.map[endpoint] = pid;
  }
  std::optional<int64_t> find(uint64_t endpoint) const {
    const Shard& s = shard(endpoint);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(endpoint);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }
  bool contains(uint64_t endpoint) const { return find(endpoint).has_value(); }
  void erase(uint64_t endpoint) {
    Shard& s = shard(endpoint);
    std::lock_guard lock(s.mu);
    s.map.erase(endpoint);
  }
  void clear() {
    for (Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      s.map.clear();
    }
  }

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<uint64_t, int64_t> map;
  };
  Shard& shard(uint64_t endpoint) { return shards_[(endpoint * 0x9E3779B97F4A7C15ull) >> 60]; }
  const Shard& shard(uint64_t endpoint) const { return shards_[(endpoint * 0x9E3779B97F4A7C15ull) >> 60]; }
  std::array<Shard, kShards> shards_;
};

}  // namespace zundra::nf
