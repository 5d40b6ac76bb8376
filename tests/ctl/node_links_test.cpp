// Node links and import files: the forms people paste, and the ways they go wrong.

#include <gtest/gtest.h>

#include "ctl/node_import.h"
#include "ctl/node_uri.h"

namespace zundra::ctl {
namespace {

struct GoodLink {
  const char* uri;
  const char* protocol;
  const char* host;
  int64_t port;
  const char* user;
  const char* password;
  const char* method;
};

TEST(NodeUri, ReadsTheFormsPeoplePaste) {
  const GoodLink cases[] = {
      // SIP002 with base64url user info, padding kept, a tag and a trailing slash.
      {"ss://YWVzLTI1Ni1nY206cGEvc3M_Kw==@proxy.example.com:8388/#Tokyo%201", "shadowsocks", "proxy.example.com", 8388,
       "", "pa/ss?+", "aes-256-gcm"},
      // Padding left out, IPv6 host.
      {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTp4@[2001:db8::1]:443", "shadowsocks", "2001:db8::1", 443, "", "x",
       "chacha20-ietf-poly1305"},
      // Plain user info, percent-encoded, a query without plugin.
      {"ss://AES-128-GCM:p%40ss%3Aw@192.0.2.7:1234/?outline=1", "shadowsocks", "192.0.2.7", 1234, "", "p@ss:w",
       "aes-128-gcm"},
      // The older whole-link form.
      {"ss://YWVzLTEyOC1nY206c2VjcmV0QDE5Mi4wLjIuMTA6ODM4OA==#old", "shadowsocks", "192.0.2.10", 8388, "", "secret",
       "aes-128-gcm"},
      {"socks5://alice:s%3Ac%40ret@192.0.2.1:1080", "socks5", "192.0.2.1", 1080, "alice", "s:c@ret", ""},
      {"  SOCKS5://relay.example.net:1081/  ", "socks5", "relay.example.net", 1081, "", "", ""},
      {"socks5h://bob@[::1]:9050", "socks5", "::1", 9050, "bob", "", ""},
  };
  for (const GoodLink& c : cases) {
    SCOPED_TRACE(c.uri);
    auto node = parseNodeUri(c.uri);
    ASSERT_TRUE(node.ok()) << node.error().text();
    EXPECT_TRUE(node->enabled);
    EXPECT_EQ(node->id, "");
    EXPECT_EQ(node->protocol, c.protocol);
    EXPECT_EQ(node->host, c.host);
    EXPECT_EQ(node->port, c.port);
    EXPECT_EQ(node->username, c.user);
    EXPECT_EQ(node->password, c.password);
    EXPECT_EQ(node->method, c.method);
  }
}

TEST(NodeUri, RefusesWhatCannotBeUsedAndSaysWhy) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://192.0.2.1:80", "unknown link kind"},
      {"192.0.2.1:1080", "not a node link"},
      {"socks5://192.0.2.1", "missing \":PORT\""},
      {"socks5://192.0.2.1:0", "bad port"},
      {"socks5://192.0.2.1:65536", "bad port"},
      {"socks5://192.0.2.1:+80", "bad port"},
      {"socks5://192.0.2.1:http", "bad port"},
      {"socks5://:1080", "missing host"},
      {"socks5://2001:db8::1:1080", "in brackets"},
      {"socks5://[2001:db8::1]1080", "in brackets"},
      {"socks5://a:b%zz@192.0.2.1:1080", "bad %-escape"},
      {"socks5://a:b%4@192.0.2.1:1080", "bad %-escape"},
      {"socks5://:pw@192.0.2.1:1080", "empty user name"},
      {"socks5://" + std::string(300, 'u') + ":p@192.0.2.1:1080", "longer than 255"},
      {"socks5://" + std::string(300, 'h') + ":1080", "bad host"},
      {"socks5://bad host:1080", "bad host"},
      {"ss://YWVzLTI1Ni1nY206cA@192.0.2.1:8388/?plugin=obfs-local%3Bobfs%3Dhttp", "plugins are not supported"},
      {"ss://!!!@192.0.2.1:8388", "bad base64"},
      {"ss://bm9jb2xvbg@192.0.2.1:8388", "not \"method:password\""},
      {"ss://cmM0LW1kNTpwdw==@192.0.2.1:8388", "非 AEAD"},
      {"ss://aes-256-gcm:@192.0.2.1:8388", "empty password"},
      {"ss://" + std::string(5000, 'A'), "longer than 4096"},
  };
  for (const auto& [uri, why] : cases) {
    SCOPED_TRACE(uri.substr(0, 80));
    auto node = parseNodeUri(uri);
    ASSERT_FALSE(node.ok());
    EXPECT_NE(node.error().text().find(why), std::string::npos) << node.error().text();
  }
}

TEST(NodeImport, LinksLineByLineWithBadLinesNumbered) {
  const std::string text =
      "\xEF\xBB\xBF# my nodes\r\n"
      "socks5://alice:pw@192.0.2.1:1080\r\n"
      "\n"
      "ss://aes-256-gcm:secret@192.0.2.2:8388\n"
      "socks5://192.0.2.3\n"
      "   \n"
      "ftp://192.0.2.4:21\n"
      "socks5://192.0.2.5:1085";
  auto imported = parseNodeImport(text);
  ASSERT_TRUE(imported.ok()) << imported.error().text();
  ASSERT_EQ(imported->nodes.size(), 3u);
  EXPECT_EQ(imported->nodes[0].username, "alice");
  EXPECT_EQ(imported->nodes[1].method, "aes-256-gcm");
  EXPECT_EQ(imported->nodes[2].port, 1085);
  ASSERT_EQ(imported->problems.size(), 2u);
  EXPECT_EQ(imported->problems[0].line, 5u);
  EXPECT_NE(imported->problems[0].text.find("PORT"), std::string::npos);
  EXPECT_EQ(imported->problems[1].line, 7u);
}

TEST(NodeImport, JsonListInThePipesNodeForm) {
  NodeRecord a;
  a.id = "4";
  a.enabled = true;
  a.host = "192.0.2.9";
  a.port = 1080;
  a.protocol = "socks5";
  a.simulatorNumbers = "1,2";
  NodeRecord b = a;
  b.id = "";
  b.port = 8388;
  b.protocol = "shadowsocks";
  b.method = "aes-128-gcm";
  b.password = "pw";
  auto imported = parseNodeImport("  " + encodeJson(std::vector<NodeRecord>{a, b}) + "\n");
  ASSERT_TRUE(imported.ok()) << imported.error().text();
  EXPECT_EQ(imported->nodes, (std::vector<NodeRecord>{a, b}));
  EXPECT_TRUE(imported->problems.empty());

  auto broken = parseNodeImport(R"([{"host": 5}])");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().text().find("not a node list"), std::string::npos) << broken.error().text();
  EXPECT_FALSE(parseNodeImport(std::string(kMaxImportBytes + 1, '#')).ok());
}

}  // namespace
}  // namespace zundra::ctl
