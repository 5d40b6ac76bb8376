#pragma once
// Which processes a tree kill terminates, and in what order; shared by every platform layer.

#include <cstdint>
#include <span>
#include <vector>

namespace zundra::platform {

struct ParentLink {
  int64_t processId = 0;
  int64_t parentProcessId = 0;
};

// Walks the tree below `root` breadth-first over `links` (children in listing order; parent
// links taken as listed, so a reused parent id adopts the newer process's children too) and
// returns the termination order: the reverse of the visit order, `root` last. Empty for a
// root below 1.
std::vector<int64_t> KillOrder(int64_t root, std::span<const ParentLink> links);

}  // namespace zundra::platform
