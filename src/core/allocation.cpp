/*
 * Picks a node for a process and tracks which process holds which node. Decide tests a fixed
 * series of rules, in which the first that applies wins, and returns a Decision holding its own
 * copy of the node. Node load is not stored but counted from the assignment table under the
 * current settings. Each public method takes mu_ by itself, so Decide and Commit are separate
 * steps: callers that need the capacity limit to hold must let no other Commit come between them.
 */
#include "core/allocation.h"

#include <algorithm>
#include <climits>

#include "base/strings.h"
#include "core/process_policy.h"
#include "core/simulator_number.h"

namespace zundra {
namespace {

// Sorts behind numeric ids below 2147483647. Nodes with unparsable ids share this key, so the
// stable sort keeps them in list order.
constexpr int64_t kUnparsableIdKey = 2147483647;

constexpr std::string_view kReasonAlreadyAssigned = "进程已经分配。";
constexpr std::string_view kReasonConsoleHost = "系统控制台宿主不需要单独代理。";
constexpr std::string_view kReasonInherited = "继承父进程节点。";
constexpr std::string_view kReasonNotTarget = "不是目标进程或已代理进程的子进程。";
// A prefix that Decide completes with the number and a full stop: number 3 gives "绑定模拟器编号 3。".
constexpr std::string_view kReasonBoundNumber = "绑定模拟器编号 ";
constexpr std::string_view kReasonMuMuNx = "MuMu Nx 引擎按容量顺序分配节点。";
constexpr std::string_view kReasonNoNumberNode = "找不到对应的模拟器编号节点。";
constexpr std::string_view kReasonSequential = "按顺序分配节点。";
constexpr std::string_view kReasonNoNodeBlock = "没有可用节点，严格阻断本地 IP。";
constexpr std::string_view kReasonNoNode = "没有可用节点。";

// Compares ids as numbers, so "9" comes before "10", which text order would reverse.
int64_t sortKey(const NodeRecord& node) { return parseInt64(node.id).value_or(kUnparsableIdKey); }

// The usable nodes in candidate order, as pointers into `nodes`.
std::vector<const NodeRecord*> eligibleRefs(const std::vector<NodeRecord>& nodes, const DateOnly& today) {
  // Keys are parsed once here rather than at each comparison. The pointers stay valid only while
  // the caller's vector is alive and unchanged.
  std::vector<std::pair<int64_t, const NodeRecord*>> keyed;
  keyed.reserve(nodes.size());
  for (const auto& n : nodes)
    if (IsNodeUsable(today, n)) keyed.emplace_back(sortKey(n), &n);
  // A stable sort gives exactly the order of an insertion sort that moves an element only past
  // strictly larger keys.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const NodeRecord*> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(k.second);
  return out;
}

// Forces the setting into 1 to 10: the default of 0 gives 1, and 25 gives 10.
int64_t capacityOf(const ProfileSettings& settings) { return std::clamp<int64_t>(settings.windowsPerNode, 1, 10); }

Decision decision(DecisionKind kind, const NodeRecord* node, std::string reason) {
  Decision d;
  d.kind = kind;
  if (node != nullptr) d.node = *node;
  d.reason = std::move(reason);
  return d;
}

}  // namespace

bool IsNodeUsable(const DateOnly& today, const NodeRecord& node) {
  if (!node.enabled) return false;
  // The expiry day itself still counts as usable, and a node without a date does not expire.
  if (node.expiresOn && Before(*node.expiresOn, today)) return false;
  std::string_view health = trimView(node.lastHealth);
  return health.empty() || health == "未检测" || health == "正常";
}

std::vector<NodeRecord> eligibleSorted(const std::vector<NodeRecord>& nodes, const DateOnly& today) {
  std::vector<NodeRecord> out;
  for (const NodeRecord* n : eligibleRefs(nodes, today)) out.push_back(*n);
  return out;
}

std::unordered_map<std::string, int64_t> AllocationEngine::countTargetProcessesLocked(
    const ProfileSettings& settings) const {
  // The caller must hold mu_, which is not recursive, so this must not lock it again. The lock
  // also keeps the names in assignments_ in place, as the map below holds views of them.
  const TargetMatcher matcher(settings);
  // Many processes share a few names; judge each name once.
  std::unordered_map<std::string_view, bool> isTarget;
  std::unordered_map<std::string, int64_t> counts;
  for (const auto& [identity, a] : assignments_) {
    // The false is a placeholder; fresh tells that the name is new and the matcher still has to
    // judge it. Nodes without a counted process get no entry in the result.
    auto [it, fresh] = isTarget.try_emplace(a.processName, false);
    if (fresh) it->second = matcher.matches(a.processName);
    if (it->second) ++counts[a.nodeId];
  }
  return counts;
}

Decision AllocationEngine::Decide(const ProcessSnapshot& process, const ProfileSettings& settings,
                                  const std::vector<NodeRecord>& nodes, const DateOnly& today) const {
  std::lock_guard lock(mu_);
  // The creation time is part of the key, so a new process that reuses a process id is not
  // mistaken for the old one.
  if (assignments_.count(ProcessIdentity{process.processId, process.creationTimeUtcTicks}) != 0)
    return decision(DecisionKind::DecisionIgnore, nullptr, std::string(kReasonAlreadyAssigned));
  if (ShouldIgnoreInheritedProcess(process.processName))
    return decision(DecisionKind::DecisionIgnore, nullptr, std::string(kReasonConsoleHost));

  // A child follows its parent onto the parent's node, full or not, while that node is usable.
  for (const auto& [identity, parent] : assignments_) {
    if (identity.processId != process.parentProcessId) continue;
    for (const auto& n : nodes)
      if (n.id == parent.nodeId && IsNodeUsable(today, n))
        return decision(DecisionKind::DecisionAssign, &n, std::string(kReasonInherited));
    // Only the first entry with the parent's id is tried. If its node is gone or unusable, the
    // process goes on to be judged on its own name.
    break;
  }

  // Comes after inheritance, so a child that is no target itself can still follow its parent.
  if (!IsTargetProcess(process.processName, settings))
    return decision(DecisionKind::DecisionIgnore, nullptr, std::string(kReasonNotTarget));

  const auto candidates = eligibleRefs(nodes, today);
  const auto counts = countTargetProcessesLocked(settings);
  const int64_t capacity = capacityOf(settings);
  // With a capacity of 2, a node is full at two counted processes; a node missing from counts has
  // none.
  auto isFull = [&](const NodeRecord* n) {
    auto it = counts.find(n->id);
    return it != counts.end() && it->second >= capacity;
  };
  // Fills nodes in order: with a capacity of 2, the third committed target is the first to get the
  // second candidate.
  auto firstNotFull = [&]() -> const NodeRecord* {
    for (const NodeRecord* n : candidates)
      if (!isFull(n)) return n;
    return nullptr;
  };

  if (settings.mode == ProxyMode::ModeSimulatorNumber) {
    const std::string number = ExtractSimulatorNumber(process.processName, process.commandLine);
    if (!number.empty()) {
      // Only the first node listing the number is considered; a full one is not replaced.
      auto bound = std::find_if(candidates.begin(), candidates.end(),
                                [&](const NodeRecord* n) { return splitNumbers(n->simulatorNumbers).count(number); });
      if (bound != candidates.end() && !isFull(*bound))
        return decision(DecisionKind::DecisionAssign, *bound,
                        std::string(kReasonBoundNumber) + number + "。");
    }
    // Also reached when a number was found but its node is missing or full, so these processes can
    // still take any candidate with room.
    if (toLowerAscii(process.processName).find("mumunxdevice") != std::string::npos) {
      if (const NodeRecord* n = firstNotFull())
        return decision(DecisionKind::DecisionAssign, n, std::string(kReasonMuMuNx));
    }
    // This mode ends here and does not fall through to sequential allocation. The same reason text
    // covers a bound node that is full.
    return decision(settings.blockLocalIp ? DecisionKind::DecisionBlock : DecisionKind::DecisionIgnore, nullptr,
                    std::string(kReasonNoNumberNode));
  }

  if (const NodeRecord* n = firstNotFull()) return decision(DecisionKind::DecisionAssign, n, std::string(kReasonSequential));
  if (settings.blockLocalIp) return decision(DecisionKind::DecisionBlock, nullptr, std::string(kReasonNoNodeBlock));
  return decision(DecisionKind::DecisionIgnore, nullptr, std::string(kReasonNoNode));
}

void AllocationEngine::Commit(const ProcessSnapshot& process, const NodeRecord& node, int64_t detectionLatencyMs,
                              std::optional<std::string> state) {
  AssignmentSnapshot a;
  a.process = ProcessIdentity{process.processId, process.creationTimeUtcTicks};
  a.parentProcessId = process.parentProcessId;
  a.processName = process.processName;
  a.nodeId = node.id;
  // Only an absent state defaults to waiting; an empty string is stored as given.
  a.state = state ? std::move(*state) : std::string(kStateWaiting);
  a.detectionLatencyMs = detectionLatencyMs;
  std::lock_guard lock(mu_);
  // The key can be read from a while a is being moved, because moving the identity copies its two
  // integers and leaves them unchanged.
  assignments_.insert_or_assign(a.process, std::move(a));
}

std::optional<AssignmentSnapshot> AllocationEngine::Remove(const ProcessIdentity& identity) {
  std::lock_guard lock(mu_);
  auto it = assignments_.find(identity);
  if (it == assignments_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the element.
  AssignmentSnapshot out = std::move(it->second);
  assignments_.erase(it);
  return out;
}

// The map is keyed by id and creation time together, so an id alone needs a scan. The result is a
// copy, usable after the lock is released.
std::optional<AssignmentSnapshot> AllocationEngine::FindByPID(int64_t pid) const {
  std::lock_guard lock(mu_);
  for (const auto& [identity, a] : assignments_)
    if (identity.processId == pid) return a;
  return std::nullopt;
}

void AllocationEngine::UpdateTraffic(int64_t pid, int64_t bytesSent, int64_t bytesReceived, bool established,
                                     std::string_view lastError) {
  std::lock_guard lock(mu_);
  for (auto& [identity, a] : assignments_) {
    if (identity.processId != pid) continue;
    a.bytesSent = bytesSent;
    a.bytesReceived = bytesReceived;
    a.lastError = std::string(trimView(lastError));
    // Proxied is final here: a later error is recorded in lastError but does not change the state.
    // Failed can still go back to waiting once the error text is blank, or on to proxied.
    if (established || a.state == kStateProxied) a.state = kStateProxied;
    else if (!trimView(lastError).empty()) a.state = kStateFailed;
    else a.state = kStateWaiting;
    return;
  }
}

// Returns copies in the hash map's order, which is unspecified, so callers that need a fixed order
// must sort.
std::vector<AssignmentSnapshot> AllocationEngine::Assignments() const {
  std::lock_guard lock(mu_);
  std::vector<AssignmentSnapshot> out;
  out.reserve(assignments_.size());
  for (const auto& [identity, a] : assignments_) out.push_back(a);
  return out;
}

}  // namespace zundra
