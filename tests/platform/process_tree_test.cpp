#include "platform/process_tree.h"

#include <gtest/gtest.h>

#include <vector>

namespace zundra::platform {
namespace {

TEST(KillOrder, ReversesTheBreadthFirstVisit) {
  // 100 has children 110 (A) and 120 (B), A has child 111 (C); 200 is unrelated.
  const std::vector<ParentLink> tree{{1, 0}, {100, 1}, {110, 100}, {120, 100}, {111, 110}, {200, 1}};
  struct Case {
    const char* name;
    int64_t root;
    std::vector<ParentLink> links;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases{
      {"tree", 100, tree, {111, 120, 110, 100}},
      {"children in listing order", 100, {{120, 100}, {110, 100}}, {110, 120, 100}},
      {"leaf", 111, tree, {111}},
      {"unknown root is still terminated", 999, tree, {999}},
      {"zero root", 0, tree, {}},
      {"negative root", -4, tree, {}},
      // A cycle (reused ids) and non-positive child ids must neither loop nor be terminated.
      {"cycle", 5, {{6, 5}, {5, 6}, {0, 5}, {-3, 5}}, {6, 5}},
      {"duplicate listing", 5, {{6, 5}, {6, 5}}, {6, 5}},
  };
  for (const Case& c : cases) EXPECT_EQ(KillOrder(c.root, c.links), c.want) << c.name;
}

}  // namespace
}  // namespace zundra::platform
