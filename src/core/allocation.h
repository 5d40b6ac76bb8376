#pragma once
// Decides, for each newly started process, whether it gets one of the user's nodes, is blocked,
// or is left alone, and keeps the table of current assignments from which node load is counted.
// Pure logic over the data handed in: settings, nodes and today's date come with every call.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "contracts/date_only.h"
#include "contracts/service_protocol.h"
#include "platform/process_snapshot.h"

namespace zundra {

// Assignment states shown to the user.
inline constexpr std::string_view kStateWaiting = "等待网络连接";
inline constexpr std::string_view kStateProxied = "已代理";
inline constexpr std::string_view kStateFailed = "代理连接失败";

enum class DecisionKind : int64_t {
  DecisionIgnore = 0,
  DecisionAssign = 1,
  DecisionBlock = 2,
};

struct Decision {
  DecisionKind kind = DecisionKind::DecisionIgnore;
  std::optional<NodeRecord> node;
  std::string reason;
};

// Enabled, not expired before `today`, and last health empty, "未检测" or "正常".
bool IsNodeUsable(const DateOnly& today, const NodeRecord& node);
// The usable nodes ordered by numeric id (unparsable ids last), stable among equal keys.
std::vector<NodeRecord> eligibleSorted(const std::vector<NodeRecord>& nodes, const DateOnly& today);

class AllocationEngine {
 public:
  // Reads the table, never changes it; nothing is reserved until Commit.
  Decision Decide(const ProcessSnapshot& process, const ProfileSettings& settings, const std::vector<NodeRecord>& nodes,
                  const DateOnly& today) const;
  // Records (or replaces, counters restarting) the assignment of the process to the node.
  void Commit(const ProcessSnapshot& process, const NodeRecord& node, int64_t detectionLatencyMs,
              std::optional<std::string> state = std::nullopt);
  std::optional<AssignmentSnapshot> Remove(const ProcessIdentity& identity);
  std::optional<AssignmentSnapshot> FindByPID(int64_t pid) const;
  // Replaces the byte totals of the first entry with `pid` and moves its state on.
  void UpdateTraffic(int64_t pid, int64_t bytesSent, int64_t bytesReceived, bool established,
                     std::string_view lastError);
  std::vector<AssignmentSnapshot> Assignments() const;

 private:
  // Per node id, the number of entries whose process is itself a target under `settings`
  // (children that merely inherited a node do not count). Computed for all nodes in one pass so
  // a decision stays linear in the table size.
  std::unordered_map<std::string, int64_t> countTargetProcessesLocked(const ProfileSettings& settings) const;

  mutable std::mutex mu_;
  std::unordered_map<ProcessIdentity, AssignmentSnapshot, ProcessIdentityHash> assignments_;
};

}  // namespace zundra
