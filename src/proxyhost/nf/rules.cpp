#include "proxyhost/nf/rules.h"

#include <cstring>

#include "base/strings.h"
#include "base/utf.h"
#include "proxyhost/nf/records.h"

namespace zundra::nf {

Rule makeRule(uint32_t protocol, uint32_t pid, uint32_t flag, std::string_view name) {
  Rule r{};
  storeAt<uint32_t>(r.data(), kRuleProtocolAt, protocol);
  storeAt<uint32_t>(r.data(), kRulePidAt, pid);
  r[kRuleDirectionAt] = 2;
  storeAt<uint16_t>(r.data(), kRuleLocalPortAt, 0);
  storeAt<uint32_t>(r.data(), kRuleFlagAt, flag);
  if (!name.empty()) {
    std::u16string pattern = utf8ToUtf16(name);
    if (pattern.front() != u'*') pattern.insert(pattern.begin(), u'*');
    // A cut may split a surrogate pair; the driver compares units, so the half stays.
    if (pattern.size() > kRuleNameUnits) pattern.resize(kRuleNameUnits);
    for (size_t i = 0; i < pattern.size(); ++i) storeAt<uint16_t>(r.data(), kRuleNameAt + 2 * i, pattern[i]);
  }
  return r;
}

std::vector<uint8_t> buildPolicyRules(const std::vector<std::string>& names, const std::vector<int64_t>& ids,
                                      UdpRuleMode mode) {
  std::vector<uint8_t> out;
  // Each rule copied into room made for it: GCC 12 at -O3 takes an insert of the array's
  // range into the vector for a write past the end of a fresh allocation.
  auto append = [&out](const Rule& r) {
    const size_t at = out.size();
    out.resize(at + r.size());
    std::memcpy(out.data() + at, r.data(), r.size());
  };
  append(makeRule(kProtocolTcp, 0, kFlagIndicateConnect, {}));
  if (mode != UdpRuleMode::Proxy) return out;
  for (const auto& name : names) {
    if (trimView(name).empty()) continue;
    append(makeRule(kProtocolUdp, 0, kFlagFilterDatagrams, name));
  }
  for (int64_t id : ids) append(makeRule(kProtocolUdp, static_cast<uint32_t>(id), kFlagFilterDatagrams, {}));
  return out;
}

UdpRuleMode resolveUDPRuleMode(std::string_view setting) {
  return equalsIgnoreCase(trimView(setting), "proxy") ? UdpRuleMode::Proxy : UdpRuleMode::Direct;
}

}  // namespace zundra::nf
