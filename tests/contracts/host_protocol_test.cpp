/*
 * Pins the JSON text of the proxy host messages and what a decode leaves in the object. Whole
 * strings are compared, so the order of fields and the way empty values are written are part of
 * the check.
 */
#include "contracts/host_protocol.h"

#include <gtest/gtest.h>

namespace zundra {
namespace {

TEST(HostJson, RequestOmitsEmptyProcessIds) {
  ProxyHostRequest q;
  q.version = 1;
  q.requestId = "id";
  q.command = ProxyHostCommand::AddAssignment;
  q.processId = 10;
  q.host = "127.0.0.1";
  q.port = 1080;
  // The two empty lists are written differently: processIds is left out, while targetProcessNames
  // appears as null.
  EXPECT_EQ(encodeJson(q),
            R"({"version":1,"requestId":"id","command":2,"processId":10,"targetProcessNames":null,"blockLocalIp":false,)"
            R"("host":"127.0.0.1","port":1080,"username":"","password":"","protocol":"","method":"","udpCapable":0})");
  q.processIds = {1, 2};
  q.targetProcessNames = {"a.exe"};
  std::string s = encodeJson(q);
  EXPECT_NE(s.find(R"("processId":10,"processIds":[1,2],"targetProcessNames":["a.exe"])"), std::string::npos) << s;
  ProxyHostRequest back;
  ASSERT_TRUE(decodeJson(s, back).ok());
  EXPECT_EQ(back, q);
}

TEST(HostJson, ResponseOmitsEmptyTraffic) {
  ProxyHostResponse p;
  p.version = 1;
  p.requestId = "r";
  p.success = true;
  p.message = "分配已生效。";
  EXPECT_EQ(encodeJson(p),
            R"({"version":1,"requestId":"r","success":true,"errorCode":"","message":"分配已生效。","driverReady":false,)"
            R"("bytesSent":0,"bytesReceived":0,"connectionEstablished":false,"lastError":""})");
  p.traffic = {{7, 1, 2, true, "e<"}};
  std::string s = encodeJson(p);
  EXPECT_NE(s.find(R"("traffic":[{"processId":7,"bytesSent":1,"bytesReceived":2,"connectionEstablished":true,"lastError":"e\u003c"}])"),
            std::string::npos);
  ProxyHostResponse back;
  ASSERT_TRUE(decodeJson(s, back).ok());
  EXPECT_EQ(back, p);
}

TEST(HostJson, FailedDecodeKeepsFieldsReadBeforeTheFailure) {
  ProxyHostRequest q;
  // Fields are stored as they are read, so the two before the mistyped command survive the
  // failure. A caller can therefore still use the request id when the decode fails.
  Status s = decodeJson(R"( {"version":1,"requestId":"keep","command":"x"} )", q);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(q.requestId, "keep");
  EXPECT_EQ(q.version, 1);

  ProxyHostRequest nulls;
  // A null is accepted for a list, a string and a flag alike, and the list stays empty.
  ASSERT_TRUE(decodeJson(R"({"version":1,"requestId":"a","processIds":null,"host":null,"blockLocalIp":null})", nulls).ok());
  EXPECT_TRUE(nulls.processIds.empty());
}

}  // namespace
}  // namespace zundra
