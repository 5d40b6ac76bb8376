#pragma once
// The rule records handed to nf_setRulesEx: 603 bytes each, packed one after another. One TCP
// record makes the driver report every connect request; in proxy mode UDP records route the
// target processes' datagrams through the callbacks.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zundra::nf {

inline constexpr size_t kRuleSize = 603;
inline constexpr size_t kRuleProtocolAt = 0;
inline constexpr size_t kRulePidAt = 4;
inline constexpr size_t kRuleDirectionAt = 8;
inline constexpr size_t kRuleLocalPortAt = 13;
inline constexpr size_t kRuleFlagAt = 79;
inline constexpr size_t kRuleNameAt = 83;
inline constexpr size_t kRuleNameUnits = 259;  // UTF-16 code units kept of a name pattern
inline constexpr size_t kRuleNameBytes = 520;

inline constexpr uint32_t kProtocolTcp = 6;
inline constexpr uint32_t kProtocolUdp = 17;
inline constexpr uint32_t kFlagIndicateConnect = 16;
inline constexpr uint32_t kFlagFilterDatagrams = 2;

// 0 = proxy (UDP rules installed), 1 = direct (none).
enum class UdpRuleMode : int { Proxy = 0, Direct = 1 };

using Rule = std::array<uint8_t, kRuleSize>;

// One record; an empty name means any process, any other is written as "*" + name (unless it
// starts with "*" already), cut after 259 UTF-16 units.
Rule makeRule(uint32_t protocol, uint32_t pid, uint32_t flag, std::string_view name);

// The records for the given names and process ids, packed: the TCP record first, then in proxy
// mode one UDP record per non-empty name in order and one per id.
std::vector<uint8_t> buildPolicyRules(const std::vector<std::string>& names, const std::vector<int64_t>& ids,
                                      UdpRuleMode mode);

// ZUNDRA_UDP_MODE's value, trimmed, equal to "proxy" in any case: Proxy; anything else
// (unset included): Direct.
UdpRuleMode resolveUDPRuleMode(std::string_view setting);

}  // namespace zundra::nf
