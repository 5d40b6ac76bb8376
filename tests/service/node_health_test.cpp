// The SOCKS5 health probe's bytes and texts against scripted nodes on loopback; the probe's
// CONNECT to 1.1.1.1 only ever reaches the scripted node.
#include "service/node_health.h"

#include <gtest/gtest.h>

#include "support/scripted_peer.h"

namespace zundra {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ScriptedPeer;

// A SOCKS5 greeting holds the version, the number of methods and the methods: 0x00 is no
// authentication, 0x02 is user name and password.
const Bytes kOpenGreeting = {0x05, 0x01, 0x00};
const Bytes kLoginGreeting = {0x05, 0x02, 0x00, 0x02};
const Bytes kConnect = {0x05, 0x01, 0x00, 0x01, 1, 1, 1, 1, 0x00, 0x50};
const Bytes kGranted = {0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x30, 0x39};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The login message of SOCKS5: version 1, then user name and password, each behind a length of one
// byte. That byte limits each to 255 characters.
Bytes login(const std::string& user, const std::string& password) {
  Bytes out = {0x01, static_cast<uint8_t>(user.size())};
  out.insert(out.end(), user.begin(), user.end());
  out.push_back(static_cast<uint8_t>(password.size()));
  out.insert(out.end(), password.begin(), password.end());
  return out;
}

TEST(Socks5Health, BytesAndTexts) {
  // One character more than the length byte can express. The probe has to give up after the
  // greeting instead of sending a length cut down to 0.
  const std::string longName(256, 'u');
  // Each row pairs the node's scripted answers with the text and the exact bytes expected from the
  // probe. A password alone is enough to offer the login, but it is sent only if the node picks
  // method 0x02. A wrong version and a refusal of all methods share one text, while a refused
  // CONNECT shows the reply code, 05.
  const struct {
    const char* name;
    std::string user, password;
    std::vector<ScriptedPeer::Step> script;
    const char* health;
    Bytes sent;
  } cases[] = {
      {"no credentials", "", "", {{3, {0x05, 0x00}}, {10, kGranted}}, "正常", concat({kOpenGreeting, kConnect})},
      {"password only offers the login", "", "pw", {{4, {0x05, 0x00}}, {10, kGranted}}, "正常",
       concat({kLoginGreeting, kConnect})},
      {"login accepted", "user", "pw", {{4, {0x05, 0x02}}, {8, {0x01, 0x00}}, {10, kGranted}}, "正常",
       concat({kLoginGreeting, login("user", "pw"), kConnect})},
      {"login rejected", "user", "bad", {{4, {0x05, 0x02}}, {9, {0x01, 0x01}}}, "认证失败",
       concat({kLoginGreeting, login("user", "bad")})},
      {"no acceptable method", "", "", {{3, {0x05, 0xFF}}}, "认证方式不支持", kOpenGreeting},
      {"not SOCKS5", "", "", {{3, {0x04, 0x00}}}, "认证方式不支持", kOpenGreeting},
      {"user name too long", longName, "pw", {{4, {0x05, 0x02}}}, "账号或密码过长", kLoginGreeting},
      {"CONNECT refused", "", "", {{3, {0x05, 0x00}}, {10, {0x05, 0x05, 0x00, 0x01}, true}}, "代理拒绝(05)",
       concat({kOpenGreeting, kConnect})},
      {"closed after the greeting", "", "", {{3, {}, true}}, "检测失败", kOpenGreeting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each row, so the received bytes belong to this probe alone and the port comes
    // from the peer.
    ScriptedPeer peer(c.script);
    ASSERT_GT(peer.port(), 0);
    NodeRecord node;
    node.host = "127.0.0.1";
    node.port = peer.port();
    node.username = c.user;
    node.password = c.password;
    EXPECT_EQ(probeSocks5Health(std::stop_token(), node), c.health);
    // Comparing everything received also proves that a probe stopped by an error sent nothing
    // further.
    EXPECT_EQ(peer.received(), c.sent);
  }
}

TEST(Socks5Health, ClosedPortAndUnknownMethod) {
  NodeRecord node;
  node.host = "127.0.0.1";
  {
    // The peer is destroyed at the end of this scope, which leaves a port number with no listener
    // behind it.
    ScriptedPeer gone({});  // a port that was open a moment ago
    node.port = gone.port();
  }
  EXPECT_EQ(probeSocks5Health(std::stop_token(), node), "无法连接");
  // The port is still the closed one. Getting the text about the method shows that an unsupported
  // method is reported ahead of any connection failure.
  node.method = "rc4-md5";
  node.protocol = "shadowsocks";
  EXPECT_EQ(probeShadowsocksHealth(std::stop_token(), node), "加密方式不支持");
}

TEST(NodeKind, ShadowsocksByProtocolText) {
  // Case and surrounding white space are ignored, but the word must be complete: "ss" and an empty
  // protocol are not Shadowsocks.
  const struct {
    const char* protocol;
    bool shadowsocks;
  } cases[] = {{"shadowsocks", true}, {" ShadowSocks\t", true}, {"socks5", false}, {"", false}, {"ss", false}};
  for (const auto& c : cases) {
    NodeRecord n;
    n.protocol = c.protocol;
    EXPECT_EQ(isShadowsocksNode(n), c.shadowsocks) << c.protocol;
  }
}

}  // namespace
}  // namespace zundra
