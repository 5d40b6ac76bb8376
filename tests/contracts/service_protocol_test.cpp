/*
 * Checks the JSON form of the service messages in both directions: exact key order and null
 * handling when encoding, then lenient key matching but strict value types when decoding. Decoding
 * fills a caller's object and returns a status, so the tests look at the status before they trust
 * the fields. The encoder's output is also fed back through the decoder to show that a full
 * snapshot survives the trip.
 */
#include "contracts/service_protocol.h"

#include <gtest/gtest.h>

namespace zundra {
namespace {

NodeRecord sampleNode() {
  NodeRecord n;
  n.id = "1";
  n.enabled = true;
  n.host = "a<b>&c";
  n.port = 1080;
  n.expiresOn = DateOnly{2025, 3, 7};
  n.lastLatencyMs = 12;
  n.udpCapable = UdpCapability::UdpSupported;
  return n;
}

TEST(ServiceJson, KeysInDeclarationOrderWithNullsAndEscapes) {
  NodeRecord n = sampleNode();
  EXPECT_EQ(encodeJson(n),
            R"({"id":"1","enabled":true,"host":"a\u003cb\u003e\u0026c","port":1080,"username":"","password":"",)"
            R"("region":"","expiresOn":"2025-03-07","simulatorNumbers":"","macAddress":"","lastLatencyMs":12,)"
            R"("lastHealth":"","protocol":"","method":"","udpCapable":1})");
  // An optional field without a value keeps its key and is written as null.
  n.expiresOn.reset();
  n.lastLatencyMs.reset();
  std::string s = encodeJson(n);
  EXPECT_NE(s.find(R"("expiresOn":null)"), std::string::npos);
  EXPECT_NE(s.find(R"("lastLatencyMs":null)"), std::string::npos);
}

TEST(ServiceJson, SnapshotWritesNullNodesButEmptyAssignments) {
  // An empty nodes list is written as null but an empty assignments list as [], so the two cannot
  // share one list rule.
  ServiceSnapshot snap;
  EXPECT_EQ(encodeJson(snap),
            R"({"nodes":null,"settings":{"mode":0,"windowsPerNode":0,"blockLocalIp":false,"startUiWithWindows":false,)"
            R"("customProcessNames":[],"isActive":false},"assignments":[],"health":{"serviceHealthy":false,)"
            R"("proxyHostHealthy":false,"driverReady":false,"message":"","updatedAt":"0001-01-01T00:00:00Z"}})");
  ServiceResponse resp;
  resp.requestId = "x";
  EXPECT_EQ(encodeJson(resp),
            R"({"version":1,"requestId":"x","success":false,"errorCode":"","message":"","snapshot":null,"value":null})");
}

TEST(ServiceJson, SnapshotRoundTrips) {
  ServiceSnapshot snap;
  snap.nodes = {sampleNode(), sampleNode()};
  snap.nodes[1].id = "2";
  snap.settings.customProcessNames = {"a.exe", "模拟器.exe"};
  snap.settings.windowsPerNode = 3;
  AssignmentSnapshot a;
  a.process = {4242, 638000000000000000};
  // INT64_MAX would round up to 2^63 if the number passed through a double.
  a.bytesSent = INT64_MAX;
  a.state = "已连接";
  a.lastError = "节点不支持 UDP 转发";
  snap.assignments = {a};
  snap.health.updatedAt = UtcTime::fromUnixNanos(1741342272123456789);
  ServiceSnapshot back;
  ASSERT_TRUE(decodeJson(encodeJson(snap), back).ok());
  EXPECT_EQ(back, snap);
}

TEST(ServiceJson, ReadingMatchesKeysExactlyThenIgnoringCase) {
  ServiceRequest q;
  // Version and REQUESTID differ from the field names in case only and still match. The unknown
  // key is skipped together with its nested array.
  ASSERT_TRUE(decodeJson(R"({"Version":1,"REQUESTID":"a","command":6,"processId":7,"extra":{"x":[1,2]}})", q).ok());
  EXPECT_EQ(q.version, 1);
  EXPECT_EQ(q.requestId, "a");
  EXPECT_EQ(q.command, ServiceCommand::ResolveProcess);
  EXPECT_EQ(q.processId, 7);
  EXPECT_FALSE(q.nodes.has_value());

  ServiceRequest withLists;
  // A null is accepted even for the plain number, and version ends as 0.
  ASSERT_TRUE(decodeJson(R"({"nodes":[],"nodeIds":null,"settings":null,"toggleIpv6":true,"version":null})", withLists).ok());
  ASSERT_TRUE(withLists.nodes.has_value());  // an empty list differs from absent
  EXPECT_TRUE(withLists.nodes->empty());
  EXPECT_EQ(withLists.toggleIpv6, true);
  EXPECT_EQ(withLists.version, 0);
}

TEST(ServiceJson, WrongTypesMakeTheWholeMessageInvalid) {
  // Number form matters as well as value: 1.0 and 1e2 are whole but rejected, and
  // 9223372036854775808 is INT64_MAX plus one. 2025 is not a leap year, so February 29 fails. The
  // bad escape sits under an unknown key, so skipped values are checked too.
  const char* invalid[] = {
      R"({"version":"1"})",
      R"({"version":1.0})",
      R"({"version":1e2})",
      R"({"version":9223372036854775808})",
      R"({"processId":true})",
      R"({"nodes":{}})",
      R"({"nodes":[{"expiresOn":"2025-02-29"}]})",
      R"({"nodes":[{"expiresOn":20250101}]})",
      R"({"settings":{"customProcessNames":[1]}})",
      R"({"version":1} x)",
      R"({"version":1,})",
      R"([1])",
      R"({"a":"\x"})",
      "",
      "{",
  };
  for (const char* text : invalid) {
    ServiceRequest q;
    EXPECT_FALSE(decodeJson(text, q).ok()) << text;
  }
}

TEST(ServiceJson, LargeIntegersAreExact) {
  NodeRecord n;
  // 9007199254740993 is 2^53 + 1, which a double would turn into 9007199254740992. The decoder
  // accepts a negative port; the port range is enforced by normalizeNodes.
  ASSERT_TRUE(decodeJson(R"({"port":-9223372036854775808,"lastLatencyMs":9007199254740993})", n).ok());
  EXPECT_EQ(n.port, INT64_MIN);
  EXPECT_EQ(n.lastLatencyMs, 9007199254740993);
}

// The store reads an empty or all-zero date back as no expiry date, so decoding agrees with it:
// a node does not turn from expired into never expiring across a restart.
TEST(ServiceJson, ExpiryDateForms) {
  const std::pair<const char*, std::optional<DateOnly>> cases[] = {
      {R"({"expiresOn":""})", std::nullopt},
      {R"({"expiresOn":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"expiresOn":"2025-03-07"})", DateOnly{2025, 3, 7}},
  };
  for (const auto& [text, want] : cases) {
    NodeRecord n;
    // A failed decode could also leave expiresOn empty, so success is required before the date is
    // compared.
    ASSERT_TRUE(decodeJson(text, n).ok()) << text;
    EXPECT_EQ(n.expiresOn, want) << text;
  }
}

TEST(ServiceJson, StringEscapesAndInvalidUtf8) {
  NodeRecord n;
  // The surrogate pair d83d de00 joins into U+1F600, four bytes in UTF-8. An escaped slash is read
  // as a plain one.
  ASSERT_TRUE(decodeJson(R"({"host":"\u003c\ud83d\ude00\n\/"})", n).ok());
  EXPECT_EQ(n.host, "<\xF0\x9F\x98\x80\n/");
  // A byte that is not valid UTF-8 is replaced on writing, not reported, so such text does not
  // come back byte for byte.
  n.host = "\xff";
  EXPECT_NE(encodeJson(n).find(R"("host":"\ufffd")"), std::string::npos);
}

}  // namespace
}  // namespace zundra
