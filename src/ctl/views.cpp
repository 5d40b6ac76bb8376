/*
 * Turns service records into terminal text and tables, with no state of its own. Node records pass
 * through small helpers that give a dash for missing values and a tone for health, so a node reads
 * alike in the node list and in test results. Health is decided by comparing the stored text with
 * fixed words, in one predicate that both the colours and the status count use. Passwords are
 * masked in two independent places: on a copy of the response, and in the node table's own cells.
 */
#include "ctl/views.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/strings.h"
#include "ctl/units.h"

namespace zundra::ctl {
namespace {

Tone healthTone(const NodeRecord& node) {
  // No result yet is neither good nor bad, so this is checked first; otherwise an untested node
  // would show as failed.
  if (node.lastHealth.empty() || node.lastHealth == kUntestedText) return Tone::Muted;
  return nodeHealthy(node) ? Tone::Good : Tone::Bad;
}

std::string udpText(UdpCapability udp) {
  switch (udp) {
    case UdpCapability::UdpSupported:
      return "yes";
    case UdpCapability::UdpUnsupported:
      return "no";
    default:
      return "-";
  }
}

std::string latencyText(const NodeRecord& node) {
  // A latency of 0 still prints as "0 ms"; the dash means no value.
  return node.lastLatencyMs ? fmt::format("{} ms", *node.lastLatencyMs) : "-";
}

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

std::string yesNo(bool v) { return v ? "yes" : "no"; }

// The state, and the proxy host's latest error beside it when there is one.
std::string stateText(const AssignmentSnapshot& a) {
  return a.lastError.empty() ? a.state : a.state + "（" + a.lastError + "）";
}

}  // namespace

bool nodeHealthy(const NodeRecord& node) { return node.lastHealth == kHealthyText; }

// Ids that parse sort by value, "9" before "10", and come before those that don't. Keeping the two
// groups apart gives sorting one consistent order: with text comparison for mixed pairs, "9" <
// "10" < "1a" < "9" would run in a circle.
bool nodeIdLess(std::string_view a, std::string_view b) {
  const auto x = parseInt64(a);
  const auto y = parseInt64(b);
  if (x && y) return *x < *y;
  if (x.has_value() != y.has_value()) return x.has_value();
  return a < b;
}

std::string nodeAddress(const NodeRecord& node) {
  // A colon in the host is taken as IPv6, and the brackets keep its colons apart from the port's:
  // "a:b" and 80 give "[a:b]:80".
  if (node.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", node.host, node.port);
  return fmt::format("{}:{}", node.host, node.port);
}

ServiceResponse withPasswordsHidden(const ServiceResponse& answer) {
  ServiceResponse out = answer;
  if (!answer.snapshot) return out;
  // The copied response still shares its snapshot with the caller's, so masking needs a deep copy;
  // done in place, it would lose the passwords for every other holder.
  auto snapshot = std::make_shared<ServiceSnapshot>(*answer.snapshot);
  for (NodeRecord& node : snapshot->nodes) {
    if (!node.password.empty()) node.password = std::string(kHiddenPassword);
  }
  out.snapshot = std::move(snapshot);
  return out;
}

std::string renderStatus(const ServiceSnapshot& s, bool colour) {
  size_t enabled = 0;
  size_t healthy = 0;
  for (const NodeRecord& node : s.nodes) {
    enabled += node.enabled ? 1 : 0;
    // Counted apart from enabled, so a disabled node that last tested well is still in the healthy
    // count.
    healthy += nodeHealthy(node) ? 1 : 0;
  }
  const auto flag = [&](bool good, std::string_view yes, std::string_view no) {
    return paint(good ? yes : no, good ? Tone::Good : Tone::Bad, colour);
  };
  std::string out;
  out += fmt::format("service:     {}\n", flag(s.health.serviceHealthy, "running", "unhealthy"));
  out += fmt::format("proxying:    {}\n", s.settings.isActive ? paint("active", Tone::Good, colour)
                                                               : paint("inactive", Tone::Muted, colour));
  out += fmt::format("proxy host:  {}, driver {}\n", flag(s.health.proxyHostHealthy, "healthy", "not running"),
                     flag(s.health.driverReady, "ready", "not ready"));
  out += fmt::format("message:     {}\n", s.health.message);
  out += fmt::format("updated:     {}\n", formatRfc3339Utc(s.health.updatedAt));
  out += fmt::format("nodes:       {} ({} enabled, {} healthy)\n", s.nodes.size(), enabled, healthy);
  out += fmt::format("instances:   {}\n", s.assignments.size());
  return out;
}

TextTable instancesTable(const ServiceSnapshot& s, const RatesByProcess* rates) {
  std::vector<Column> columns{{"PID", Align::Right}, {"PROCESS"},          {"NODE"}, {"REGION"},
                              {"STATE"},             {"SENT", Align::Right}, {"RECEIVED", Align::Right}};
  if (rates) {
    columns.push_back({"UP/S", Align::Right});
    columns.push_back({"DOWN/S", Align::Right});
  }
  TextTable table(std::move(columns));
  std::map<std::string, const NodeRecord*> nodes;
  // On a repeated id the first node wins. The pointers reach into the snapshot, which must stay
  // unchanged while the table is built.
  for (const NodeRecord& node : s.nodes) nodes.emplace(node.id, &node);
  std::vector<const AssignmentSnapshot*> rows;
  for (const AssignmentSnapshot& a : s.assignments) rows.push_back(&a);
  std::stable_sort(rows.begin(), rows.end(), [](const AssignmentSnapshot* a, const AssignmentSnapshot* b) {
    if (a->nodeId != b->nodeId) return nodeIdLess(a->nodeId, b->nodeId);
    return a->process.processId < b->process.processId;
  });
  for (const AssignmentSnapshot* a : rows) {
    const auto found = nodes.find(a->nodeId);
    // An assignment may name a node that is not in the list; its row then shows the bare id and a
    // dash for the region.
    const NodeRecord* node = found == nodes.end() ? nullptr : found->second;
    std::string nodeText = a->nodeId.empty() ? "-" : a->nodeId;
    if (node) nodeText += " " + nodeAddress(*node);
    std::vector<Cell> row{std::to_string(a->process.processId), a->processName, nodeText,
                          node ? orDash(node->region) : "-", stateText(*a), formatBytes(a->bytesSent),
                          formatBytes(a->bytesReceived)};
    // Same condition as for the headings, so the cells match the columns. A process without a rate
    // shows "0 B/s".
    if (rates) {
      const auto rate = rates->find(a->process);
      const TrafficRate r = rate == rates->end() ? TrafficRate{} : rate->second;
      row.emplace_back(formatRate(r.sent));
      row.emplace_back(formatRate(r.received));
    }
    table.addRow(std::move(row));
  }
  return table;
}

TextTable nodesTable(const std::vector<NodeRecord>& nodes) {
  TextTable table({{"ID", Align::Right},
                   {"ON"},
                   {"PROTOCOL"},
                   {"ADDRESS"},
                   {"USER"},
                   {"PASSWORD"},
                   {"METHOD"},
                   {"REGION"},
                   {"EXPIRES"},
                   {"LATENCY", Align::Right},
                   {"HEALTH"},
                   {"UDP"}});
  for (const NodeRecord& n : nodes) {
    // Cells follow the heading order above. The mask is applied here whether or not the caller has
    // already hidden the passwords.
    table.addRow({n.id, Cell(yesNo(n.enabled), n.enabled ? Tone::Plain : Tone::Muted), orDash(n.protocol),
                  nodeAddress(n), orDash(n.username), n.password.empty() ? "-" : std::string(kHiddenPassword),
                  orDash(n.method), orDash(n.region), n.expiresOn ? n.expiresOn->String() : "-",
                  latencyText(n), Cell(orDash(n.lastHealth), healthTone(n)), udpText(n.udpCapable)});
  }
  return table;
}

TextTable testResultsTable(const std::vector<NodeRecord>& nodes) {
  TextTable table({{"ID", Align::Right}, {"ADDRESS"}, {"LATENCY", Align::Right}, {"HEALTH"}, {"UDP"}, {"REGION"}});
  for (const NodeRecord& n : nodes) {
    table.addRow({n.id, nodeAddress(n), latencyText(n), Cell(orDash(n.lastHealth), healthTone(n)), udpText(n.udpCapable),
                  orDash(n.region)});
  }
  return table;
}

}  // namespace zundra::ctl
