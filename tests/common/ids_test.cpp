#include "common/ids.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace zundra {
namespace {

TEST(Ids, NewIdIs32LowerHex) {
  std::string a = newID(), b = newID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// Without a working random source the ids must still differ, even when several threads
// ask within the same clock tick.
TEST(Ids, FallbackBytesStayUniqueAcrossThreads) {
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::array<uint8_t, 16>>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      made[t].resize(kEach);
      for (auto& bytes : made[t]) detail::fillFromClockAndCounter(bytes);
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::array<uint8_t, 16>> seen;
  for (const auto& list : made) seen.insert(list.begin(), list.end());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace zundra
