/*
 * Checks the cleaning of node lists and settings, and the making of MAC addresses. normalizeNodes
 * takes the list and a source of bytes, and returns either the cleaned list or one error that
 * names the first bad node by its position from 1. validateSettings has no error result: it pulls
 * values into range and drops unusable names. The byte source is a counter shared by the tests, so
 * they check the form of a new MAC address and not its value.
 */
#include "core/node_normalization.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <regex>

#include "core/mac.h"

namespace {
// Deterministic bytes for new MAC addresses.
void countingBytes(std::span<uint8_t> out) {
  // The counter carries on between calls, so consecutive addresses differ, and it wraps to 0 after
  // 255.
  static uint8_t next = 0;
  for (auto& b : out) b = next++;
}
}  // namespace

namespace zundra {
namespace {

// The MAC address is filled in because only a blank one is replaced.
NodeRecord socks(std::string id, std::string host = "10.0.0.1", int64_t port = 1080, std::string user = "") {
  NodeRecord n;
  n.id = std::move(id);
  n.host = std::move(host);
  n.port = port;
  n.username = std::move(user);
  n.macAddress = "02-00-00-00-00-01";
  return n;
}

NodeRecord shadowsocks(std::string host, std::string method, std::string password) {
  NodeRecord n = socks("", std::move(host), 8388);
  // The blanks and mixed case make recognition of the protocol trim and ignore case.
  n.protocol = " ShadowSocks ";
  n.method = std::move(method);
  n.password = std::move(password);
  return n;
}

std::vector<std::string> ids(const std::vector<NodeRecord>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

// The first node with a given positive id keeps it, and the others count up from the highest id in
// the whole list. So 3, abc, 3 and empty become 3, 4, 5, 6, and an empty id before +4 becomes 5.
// 007 and 7 differ as text and both stay. After INT64_MAX the next id is one higher, so the
// counter must not wrap; a number too large to read is replaced.
TEST(NormalizeNodes, IdAssignment) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{"3", "abc", "3", ""}, {"3", "4", "5", "6"}},
      {{"0", "-2"}, {"1", "2"}},
      {{" 7 ", "007", "x"}, {"7", "007", "8"}},
      {{"", "+4"}, {"5", "+4"}},
      {{"9223372036854775807", ""}, {"9223372036854775807", "9223372036854775808"}},
      {{"99999999999999999999", "2"}, {"3", "2"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<NodeRecord> nodes;
    // Different ports keep the nodes from being rejected as duplicates.
    for (size_t i = 0; i < c.in.size(); ++i) nodes.push_back(socks(c.in[i], "h", static_cast<int64_t>(1000 + i)));
    auto r = normalizeNodes(nodes, countingBytes);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(ids(*r), c.want);
  }
}

TEST(NormalizeNodes, Rejections) {
  struct Case {
    const char* name;
    std::vector<NodeRecord> nodes;
    std::string want;
  };
  // Each node is checked fully before the next: with a duplicate second and a blank host third,
  // the error names the second. Duplicates are found after trimming and ignoring case, which
  // covers ideographic and no-break spaces and full-width letters. Passwords are not compared.
  const Case cases[] = {
      {"port 0", {socks("1"), socks("2", "h", 0)}, "第 2 个节点地址或端口无效。"},
      {"port 65536", {socks("1", "h", 65536)}, "第 1 个节点地址或端口无效。"},
      {"blank host", {socks("1", "a"), socks("2", "b"), socks("3", "   ")}, "第 3 个节点地址或端口无效。"},
      {"bad address before a duplicate", {socks("1"), socks("1"), socks("1", "", 1)}, "第 2 个节点重复。"},
      {"socks duplicate ignoring case and spaces", {socks("1", "Proxy.Example", 1080, "Bob"),
                                                   socks("2", " proxy.example ", 1080, " bob ")},
       "第 2 个节点重复。"},
      {"shadowsocks duplicate whatever the password",
       {shadowsocks("h", "aes-256-gcm", "a"), shadowsocks("H", " AES-256-GCM ", "b")}, "第 2 个节点重复。"},
      {"duplicate behind input-method spaces and full-width letters",
       {socks("1", "1.2.3.4", 1080, "ＢＯＢ"), socks("2", "1.2.3.4\u3000", 1080, "\u00A0ｂｏｂ")}, "第 2 个节点重复。"},
      {"blank host of ideographic spaces", {socks("1", "\u3000\u3000")}, "第 1 个节点地址或端口无效。"},
  };
  for (const auto& c : cases) {
    auto r = normalizeNodes(c.nodes, countingBytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
}

TEST(NormalizeNodes, AcceptedFieldsAndDistinctKeys) {
  NodeRecord a = socks("", "\u3000h\u00A0", 1080, "\u3000alice ");
  a.macAddress = "  ";
  // 7 is no known value and comes back as UdpUnknown.
  a.udpCapable = static_cast<UdpCapability>(7);
  a.password = " secret ";
  a.region = " 东京 ";
  a.protocol = "socks5";
  a.method = " m ";
  a.expiresOn = DateOnly{2030, 1, 2};
  a.lastLatencyMs = 5;
  a.lastHealth = "正常";
  a.simulatorNumbers = " 1-3 ";
  NodeRecord b = socks("", "h", 1080, "bob");  // other user: distinct
  b.macAddress = " aa-bb ";
  b.udpCapable = UdpCapability::UdpSupported;
  NodeRecord c = shadowsocks("h", "aes-256-gcm", "p");
  c.port = 1080;  // same address as the SOCKS5 ones: distinct kind
  c.udpCapable = UdpCapability::UdpUnsupported;

  auto r = normalizeNodes({a, b, c}, countingBytes);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto& out = *r;
  EXPECT_EQ(ids(out), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(out[0].host, "h");
  EXPECT_EQ(out[0].username, "alice");
  EXPECT_EQ(out[0].udpCapable, UdpCapability::UdpUnknown);
  EXPECT_TRUE(std::regex_match(out[0].macAddress, std::regex("[0-9A-F]{2}(-[0-9A-F]{2}){5}")));
  // Everything else passes through untouched.
  NodeRecord expectA = a;
  expectA.id = "1", expectA.host = "h", expectA.username = "alice", expectA.udpCapable = UdpCapability::UdpUnknown;
  // The generated address is copied over because its bytes depend on how often the counter was
  // used before.
  expectA.macAddress = out[0].macAddress;
  EXPECT_EQ(out[0], expectA);
  // A MAC address that is not blank is kept as it is, even when malformed.
  EXPECT_EQ(out[1].macAddress, " aa-bb ");
  EXPECT_EQ(out[1].udpCapable, UdpCapability::UdpSupported);
  EXPECT_EQ(out[2].udpCapable, UdpCapability::UdpUnsupported);
  EXPECT_EQ(out[2].protocol, " ShadowSocks ");
}

TEST(GenerateMAC, LocallyAdministeredUnicast) {
  const std::regex form("[0-9A-F]{2}(-[0-9A-F]{2}){5}");
  std::set<std::string> seen;
  // The fixed seed makes each run use the same bytes.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::array<uint8_t, 6> bytes{};
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    std::string mac = GenerateMAC(bytes);
    ASSERT_TRUE(std::regex_match(mac, form)) << mac;
    int first = std::stoi(mac.substr(0, 2), nullptr, 16);
    // In the first byte, bit 0 clear means unicast and bit 1 set means locally administered, so
    // its last hex digit is 2, 6, A or E.
    EXPECT_EQ(first & 0x03, 0x02) << mac;
    seen.insert(mac);
  }
  EXPECT_GT(seen.size(), 190u);
}

TEST(ValidateSettings, ClampsAndCleans) {
  const std::pair<int64_t, int64_t> perNode[] = {{0, 1}, {-3, 1}, {1, 1}, {5, 5}, {10, 10}, {11, 10}, {25, 10}};
  for (const auto& [in, want] : perNode) {
    ProfileSettings s;
    s.windowsPerNode = in;
    EXPECT_EQ(validateSettings(s).windowsPerNode, want) << in;
  }
  ProfileSettings s;
  s.mode = static_cast<ProxyMode>(5);
  s.windowsPerNode = 3;
  s.blockLocalIp = true;
  s.startUiWithWindows = true;
  s.isActive = true;
  // Player.EXE and player.exe are the same name, and the first spelling stays. The last three
  // entries each reduce to a bare .exe and are dropped.
  s.customProcessNames = {"C:\\Emu\\Player.EXE", "player.exe", "  nox  ", "", ".exe", "dir/"};
  ProfileSettings v = validateSettings(s);
  EXPECT_EQ(v.customProcessNames, (std::vector<std::string>{"Player.EXE", "nox.exe"}));
  // With the cleaned names copied back, equality shows that the rest is unchanged, including the
  // unknown mode 5, which Decide later treats as sequential.
  s.customProcessNames = v.customProcessNames;
  EXPECT_EQ(v, s) << "other fields pass through";
}

}  // namespace
}  // namespace zundra
