/*
 * Groups the links by parent once, so the walk looks children up instead of rescanning the list
 * for every process.
 */
#include "platform/process_tree.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace zundra::platform {

std::vector<int64_t> KillOrder(int64_t root, std::span<const ParentLink> links) {
  std::vector<int64_t> visits;
  if (root < 1) return visits;
  std::unordered_map<int64_t, std::vector<int64_t>> children;
  for (const ParentLink& link : links) children[link.parentProcessId].push_back(link.processId);

  std::unordered_set<int64_t> visited{root};
  visits.push_back(root);
  // `visits` doubles as the queue: index `next` is its front.
  for (size_t next = 0; next < visits.size(); ++next) {
    auto it = children.find(visits[next]);
    if (it == children.end()) continue;
    for (int64_t child : it->second) {
      // Marking on first sight ends the walk when links form a cycle or repeat a process; ids
      // below 1 are dropped.
      if (child > 0 && visited.insert(child).second) visits.push_back(child);
    }
  }
  // Links 1>2, 1>3 and 2>4 are visited as 1, 2, 3, 4 and returned as 4, 3, 2, 1.
  std::reverse(visits.begin(), visits.end());
  return visits;
}

}  // namespace zundra::platform
