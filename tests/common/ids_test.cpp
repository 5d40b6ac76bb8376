#include "common/ids.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zundra {
namespace {

bool failingSource(void*, size_t) { return false; }

TEST(Ids, NewIdIs32LowerHex) {
  std::string a = newID(), b = newID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// Without a working random source the ids must still differ, even when several threads ask
// within the same clock tick, and the failure is reported once, also to a receiver set late.
TEST(Ids, FailingSourceKeepsIdsUniqueAndIsReportedOnce) {
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) made[t].push_back(detail::newIDFrom(failingSource));
      });
    }
  }
  std::set<std::string> seen;
  for (const auto& list : made) seen.insert(list.begin(), list.end());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(seen.begin()->size(), 32u);

  std::vector<std::string> reports;
  setRandomFailureReporter([&](std::string_view text) { reports.emplace_back(text); });
  std::array<uint8_t, 8> more{};
  detail::fillRandomBytesFrom(failingSource, more);
  EXPECT_EQ(reports, std::vector<std::string>{std::string(kRandomSourceFailed)});
  setRandomFailureReporter(nullptr);
}

}  // namespace
}  // namespace zundra
