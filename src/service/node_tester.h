#pragma once
// The node test command's own work, apart from the runtime's locks: which nodes a request
// tests, running the tests at most six at a time, folding the results into the node list as it
// is afterwards, and which tested nodes are no longer usable.

#include <cstddef>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "contracts/date_only.h"
#include "contracts/service_protocol.h"
#include "service/file_logger.h"

namespace zundra {

inline constexpr size_t kConcurrentNodeTests = 6;
inline constexpr std::string_view kHealthTestFailed = "检测异常";

// The request's ids when it names any, else every node's id.
std::set<std::string> requestedNodeIds(const std::vector<NodeRecord>& nodes, const std::vector<std::string>& nodeIds);
// Copies of the nodes whose id is requested, in list order.
std::vector<NodeRecord> nodesToTest(const std::vector<NodeRecord>& nodes, const std::set<std::string>& requested);

using NodeTest = std::function<NodeRecord(std::stop_token, const NodeRecord&)>;

// Runs `test` for every node, at most `concurrency` at a time, and returns the results in the
// nodes' order. A test that throws leaves its node with no latency and "检测异常", logged as a
// warning.
std::vector<NodeRecord> runNodeTests(std::stop_token stop, const std::vector<NodeRecord>& nodes, const NodeTest& test,
                                     FileLogger* log, size_t concurrency = kConcurrentNodeTests);

// The list as it is now, each node replaced by its tested copy when there is one: nodes deleted
// meanwhile stay deleted, nodes added meanwhile stay as they are.
std::vector<NodeRecord> mergeTestedNodes(const std::vector<NodeRecord>& current, const std::vector<NodeRecord>& tested);

// Requested nodes of the current list that are not usable today (a disabled or expired node
// counts as well).
std::set<std::string> unusableTestedNodeIds(const std::vector<NodeRecord>& current,
                                            const std::set<std::string>& requested, const DateOnly& today);

}  // namespace zundra
