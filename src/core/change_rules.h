#pragma once
// Small rules shared by the handling of process starts and the configuration commands: whether
// an assignment may stay on its node after the node list changed, whether a settings change
// altered the target list, and which ignored processes are worth a log line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/date_only.h"
#include "contracts/service_protocol.h"

namespace zundra {

// The first node whose id equals `nodeId` exactly and which is usable (IsNodeUsable); else none.
std::optional<NodeRecord> findUsableNode(const std::vector<NodeRecord>& nodes, std::string_view nodeId,
                                         const DateOnly& today);

// The same names ignoring letter case and order; lists of different lengths differ.
bool sameTargets(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Names that look like part of an emulator; only decides whether an ignored process is logged.
bool isEmulatorFamilyProcess(std::string_view name);

}  // namespace zundra
