// The answer cache under both rules for a re-stored id, as one table of store sequences.
#include "base/answer_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zundra {
namespace {

TEST(AnswerCache, BoundedFirstInFirstOutAndTheReStoreRule) {
  struct Case {
    const char* name;
    ReStoredId rule;
    std::vector<std::string> stores;  // ids in store order; each id's answer is its store index
    std::vector<std::pair<std::string, int>> present;  // id → the answer it must give
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"plain eviction", ReStoredId::KeepsPlace, {"a", "b", "c", "d"}, {{"b", 1}, {"c", 2}, {"d", 3}}, {"a"}},
      {"plain eviction, queueing rule", ReStoredId::QueuesAgain, {"a", "b", "c", "d"}, {{"b", 1}, {"c", 2}, {"d", 3}},
       {"a"}},
      // A re-stored id keeps its first place: it goes first although it was stored last.
      {"keeps place", ReStoredId::KeepsPlace, {"a", "b", "c", "a", "d"}, {{"b", 1}, {"c", 2}, {"d", 4}}, {"a"}},
      {"keeps place, new answer", ReStoredId::KeepsPlace, {"a", "b", "a"}, {{"a", 2}, {"b", 1}}, {}},
      // A re-stored id queues again and fills a second place; its first place still evicts it.
      {"queues again", ReStoredId::QueuesAgain, {"a", "b", "a", "c"}, {{"b", 1}, {"c", 3}}, {"a"}},
      {"queues again, within bound", ReStoredId::QueuesAgain, {"a", "b", "a"}, {{"a", 2}, {"b", 1}}, {}},
      {"the empty id is an id", ReStoredId::KeepsPlace, {"", "b"}, {{"", 0}, {"b", 1}}, {"c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerCache<int> cache(3, c.rule);
    for (size_t i = 0; i < c.stores.size(); ++i) cache.put(c.stores[i], static_cast<int>(i));
    for (const auto& [id, answer] : c.present) EXPECT_EQ(cache.get(id), answer) << id;
    for (const auto& id : c.absent) EXPECT_EQ(cache.get(id), std::nullopt) << id;
  }
}

TEST(AnswerCache, ALookupDoesNotRefresh) {
  AnswerCache<int> cache(2, ReStoredId::KeepsPlace);
  cache.put("a", 1);
  cache.put("b", 2);
  ASSERT_EQ(cache.get("a"), 1);
  cache.put("c", 3);
  EXPECT_EQ(cache.get("a"), std::nullopt);
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace zundra
