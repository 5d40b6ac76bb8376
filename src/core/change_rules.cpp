#include "core/change_rules.h"

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "core/allocation.h"

namespace zundra {

std::optional<NodeRecord> findUsableNode(const std::vector<NodeRecord>& nodes, std::string_view nodeId,
                                         const DateOnly& today) {
  for (const NodeRecord& node : nodes) {
    if (node.id == nodeId && IsNodeUsable(today, node)) return node;
  }
  return std::nullopt;
}

bool sameTargets(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  auto lowered = [](const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& n : names) out.push_back(toLowerAscii(n));
    std::sort(out.begin(), out.end());
    return out;
  };
  return lowered(a) == lowered(b);
}

bool isEmulatorFamilyProcess(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kWords = {"mumu",     "nemu",   "nox", "ldbox",  "vbox",
                                                             "headless", "emu",    "player", "android"};
  const std::string lower = toLowerAscii(name);
  return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

}  // namespace zundra
