/*
 * Supplies the steps of a node test run as free functions that share no state. Ids are chosen
 * first, the matching nodes are copied and tested on a few threads, and the results are folded
 * back by id. Locking is left to the caller, who passes in the lists to work on.
 */
#include "service/node_tester.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "base/failure.h"
#include "base/go_format.h"
#include "core/allocation.h"

namespace zundra {

std::set<std::string> requestedNodeIds(const std::vector<NodeRecord>& nodes, const std::vector<std::string>& nodeIds) {
  if (!nodeIds.empty()) return {nodeIds.begin(), nodeIds.end()};
  std::set<std::string> all;
  for (const auto& n : nodes) all.insert(n.id);
  return all;
}

std::vector<NodeRecord> nodesToTest(const std::vector<NodeRecord>& nodes, const std::set<std::string>& requested) {
  std::vector<NodeRecord> out;
  for (const auto& n : nodes) {
    if (requested.contains(n.id)) out.push_back(n);
  }
  return out;
}

std::vector<NodeRecord> runNodeTests(std::stop_token stop, const std::vector<NodeRecord>& nodes, const NodeTest& test,
                                     FileLogger* log, size_t concurrency) {
  std::vector<NodeRecord> results(nodes.size());
  std::atomic<size_t> next{0};
  // A worker holds one of the places and takes the next waiting node until none is left.
  auto worker = [&] {
    // The atomic counter gives each index to one worker, so no two write the same slot. With 8
    // nodes and 6 workers, indexes 0 to 5 go first, then 6 and 7 to whichever workers finish
    // soonest.
    for (size_t k = next++; k < nodes.size(); k = next++) {
      try {
        results[k] = test(stop, nodes[k]);
      } catch (...) {
        const std::string why = currentFailureText();
        if (log != nullptr) log->Warn(goFormat("检测节点 %s 时发生异常: %v", nodes[k].id, why));
        // Starts again from the input node, so the slot keeps the id that merging looks up. The
        // catch also matters because an exception leaving a thread ends the process.
        results[k] = nodes[k];
        results[k].lastLatencyMs.reset();
        results[k].lastHealth = kHealthTestFailed;
      }
    }
  };
  std::vector<std::jthread> workers;
  // A concurrency of 0 counts as 1; 3 nodes get 3 threads, and an empty list gets none.
  const size_t count = std::min(std::max<size_t>(concurrency, 1), nodes.size());
  workers.reserve(count);
  for (size_t i = 0; i < count; ++i) workers.emplace_back(worker);
  workers.clear();  // joins
  return results;
}

std::vector<NodeRecord> mergeTestedNodes(const std::vector<NodeRecord>& current, const std::vector<NodeRecord>& tested) {
  std::map<std::string, const NodeRecord*> byId;
  for (const auto& t : tested) byId[t.id] = &t;
  std::vector<NodeRecord> merged;
  merged.reserve(current.size());
  for (const auto& n : current) {
    auto it = byId.find(n.id);
    merged.push_back(it == byId.end() ? n : *it->second);
  }
  return merged;
}

std::set<std::string> unusableTestedNodeIds(const std::vector<NodeRecord>& current,
                                            const std::set<std::string>& requested, const DateOnly& today) {
  std::set<std::string> failed;
  for (const auto& n : current) {
    if (requested.contains(n.id) && !IsNodeUsable(today, n)) failed.insert(n.id);
  }
  return failed;
}

}  // namespace zundra
