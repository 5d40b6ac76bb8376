#include "core/node_normalization.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "base/go_format.h"
#include "base/strings.h"
#include "core/mac.h"
#include "core/process_policy.h"

namespace zundra {
namespace {

std::string duplicateKey(const NodeRecord& n) {
  std::string key;
  if (equalsIgnoreCase(trimView(n.protocol), "shadowsocks"))
    key = goFormat("%s:%d:%s:%s", trimView(n.host), n.port, "shadowsocks", trimView(n.method));
  else
    key = goFormat("%s:%d:%s", trimView(n.host), n.port, trimView(n.username));
  return foldCase(key);
}

}  // namespace

Result<std::vector<NodeRecord>> normalizeNodes(std::vector<NodeRecord> nodes, const RandomFill& random) {
  // Kept ids are texts ("7" and "007" are different ids); their values only set the running
  // maximum. Unsigned, so numbering past the largest signed 64-bit id cannot wrap.
  std::unordered_set<std::string> reserved;
  std::vector<bool> keepsId(nodes.size(), false);
  uint64_t maxId = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    std::string id = trim(nodes[i].id);
    auto value = parseInt64(id);
    if (!value || *value <= 0 || !reserved.insert(id).second) continue;
    keepsId[i] = true;
    maxId = std::max(maxId, static_cast<uint64_t>(*value));
  }

  std::unordered_set<std::string> keys;
  for (size_t i = 0; i < nodes.size(); ++i) {
    NodeRecord& n = nodes[i];
    const size_t position = i + 1;
    if (trimView(n.host).empty() || n.port < 1 || n.port > 65535)
      return goError("第 %d 个节点地址或端口无效。", position);
    if (!keys.insert(duplicateKey(n)).second) return goError("第 %d 个节点重复。", position);
    if (n.udpCapable != UdpCapability::UdpSupported && n.udpCapable != UdpCapability::UdpUnsupported)
      n.udpCapable = UdpCapability::UdpUnknown;
    if (keepsId[i]) {
      n.id = trim(n.id);
    } else {
      n.id = std::to_string(++maxId);
      reserved.insert(n.id);
    }
    n.host = trim(n.host);
    n.username = trim(n.username);
    if (trimView(n.macAddress).empty()) {
      std::array<uint8_t, 6> bytes{};
      random(bytes);
      n.macAddress = GenerateMAC(bytes);
    }
  }
  return nodes;
}

ProfileSettings validateSettings(ProfileSettings settings) {
  settings.windowsPerNode = std::clamp<int64_t>(settings.windowsPerNode, 1, 10);
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const auto& raw : settings.customProcessNames) {
    std::string name = NormalizeProcessName(raw);
    if (name.size() <= 4 || !seen.insert(foldCase(name)).second) continue;
    names.push_back(std::move(name));
  }
  settings.customProcessNames = std::move(names);
  return settings;
}

}  // namespace zundra
