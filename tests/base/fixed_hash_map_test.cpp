#include "base/fixed_hash_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace zundra {
namespace {

// Random puts, erases and bulk erases over a small key range, so probe runs collide, wrap
// around the end and get shifted back; after every step the map answers as an ordinary map.
TEST(FixedHashMap, AnswersLikeAnOrdinaryMapThroughCollisionsAndErases) {
  constexpr size_t kMax = 64;
  FixedHashMap<uint64_t, int> map(kMax);
  std::map<uint64_t, int> model;
  std::mt19937_64 rng(22);
  for (int step = 0; step < 20000; ++step) {
    const uint64_t key = rng() % 200;
    switch (rng() % 8) {
      case 0: case 1: case 2: case 3: {
        const int value = static_cast<int>(rng() % 1000);
        const bool room = model.size() < kMax || model.count(key) != 0;
        ASSERT_EQ(map.put(key, value), room);
        if (room) model[key] = value;
        break;
      }
      case 4: case 5: case 6:
        ASSERT_EQ(map.erase(key), model.erase(key) == 1);
        break;
      default: {
        const int cut = static_cast<int>(rng() % 1000);
        size_t expected = std::erase_if(model, [cut](const auto& kv) { return kv.second < cut / 4; });
        ASSERT_EQ(map.eraseIf([cut](uint64_t, int v) { return v < cut / 4; }), expected);
      }
    }
    ASSERT_EQ(map.size(), model.size());
    for (uint64_t k = 0; k < 200; ++k) {
      const int* v = map.find(k);
      auto it = model.find(k);
      ASSERT_EQ(v != nullptr, it != model.end()) << "step " << step << " key " << k;
      if (v != nullptr) {
        ASSERT_EQ(*v, it->second);
      }
    }
  }
  map.clear();
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.find(1), nullptr);
}

}  // namespace
}  // namespace zundra
