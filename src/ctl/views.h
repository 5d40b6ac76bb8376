#pragma once
// What the read commands show: the service's records turned into tables and lines. Passwords
// are never shown, in tables or in JSON.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/service_protocol.h"
#include "ctl/text_table.h"

namespace zundra::ctl {

inline constexpr std::string_view kHiddenPassword = "***";
// The node test's word for a node that passed.
inline constexpr std::string_view kHealthyText = "正常";
inline constexpr std::string_view kUntestedText = "未检测";

// The answer with every node password replaced by "***" (empty ones stay empty).
ServiceResponse withPasswordsHidden(const ServiceResponse& answer);

// Key facts of the service, one "name: value" line each.
std::string renderStatus(const ServiceSnapshot& snapshot, bool colour);

// Bytes per second sent and received by one process since the last refresh.
struct TrafficRate {
  double sent = 0;
  double received = 0;
};
using RatesByProcess = std::map<ProcessIdentity, TrafficRate>;

// One row per managed process, by node then process id; with `rates`, two rate columns more.
TextTable instancesTable(const ServiceSnapshot& snapshot, const RatesByProcess* rates);
TextTable nodesTable(const std::vector<NodeRecord>& nodes);
// Latency, health, UDP and region of the given nodes.
TextTable testResultsTable(const std::vector<NodeRecord>& nodes);

// "host:port", brackets around an IPv6 address.
std::string nodeAddress(const NodeRecord& node);
bool nodeHealthy(const NodeRecord& node);
// Node ids compared as numbers where both are, else as text.
bool nodeIdLess(std::string_view a, std::string_view b);

}  // namespace zundra::ctl
