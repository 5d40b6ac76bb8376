/*
 * Checks how a request line becomes a response, in three parts: decodeRequest, handleRequest on an
 * engine with the fake driver, and the ResponseCache. A handled request yields the response and a
 * stop flag. Within a test the engine keeps its state from one command to the next, so the long
 * test depends on its order: Start first, assignments before traffic queries, Shutdown last.
 */
#include "proxyhost/host_dispatch.h"

#include <gtest/gtest.h>

#include "proxyhost/fake_driver.h"

namespace zundra {
namespace {

using testing::EngineFixture;

// Sets only what the dispatcher needs to accept a request; other fields keep their defaults. The
// id "r1" is the one that the checks expect to come back.
HostRequest request(ProxyHostCommand command, std::string id = "r1") {
  HostRequest q;
  q.version = 1;
  q.requestId = std::move(id);
  q.command = command;
  return q;
}

TEST(DecodeRequest, RefusalsAndTheIdTheyCarry) {
  struct Case {
    std::string line;
    std::string message;  // "" = accepted
    std::string id;
  };
  // An id that stands after the fault is not read, as the "late" line shows. A missing version
  // counts as 0 and is refused. Unknown fields are skipped, and null is accepted for the list and
  // the host.
  const std::vector<Case> cases{
      {"not json", "无效 JSON: invalid character 'o' in literal null (expecting 'u')", ""},
      {"", "无效 JSON: unexpected end of JSON input", ""},
      // A malformed line keeps the id read before the fault, so its answer carries it.
      {R"({"version":1,"requestId":"cut","command":5)", "无效 JSON: unexpected end of JSON input", "cut"},
      {R"({"version":1,"command":x,"requestId":"late"})", "无效 JSON: invalid character 'x' looking for beginning of value", ""},
      {R"({"version":1,"requestId":"x","command":"5"})", "", "x"},  // message checked below
      {R"({"version":2,"requestId":"v2","command":5})", "协议版本不兼容: 2", "v2"},
      {R"({"requestId":"nov","command":5})", "协议版本不兼容: 0", "nov"},
      {R"({"version":1,"requestId":"","command":5})", "缺少请求 ID", ""},
      {R"({"version":1,"command":5})", "缺少请求 ID", ""},
      {R"(  {"version":1,"requestId":"ok","command":5,"extra":{"a":[1]}}  )", "", "ok"},
      {R"({"version":1,"requestId":"n","command":7,"processIds":null,"host":null})", "", "n"},
  };
  for (const auto& c : cases) {
    // A new request for each line, so an id from the line before cannot pass for one that was
    // read.
    HostRequest q;
    Status s = decodeRequest(c.line, q);
    EXPECT_EQ(q.requestId, c.id) << c.line;
    // The line with a quoted command is picked out by its text, because an empty message in the
    // table otherwise means that the line is accepted. Only the start of its error is fixed here.
    if (c.line.find("\"5\"") != std::string::npos) {
      EXPECT_TRUE(s.text().starts_with("无效 JSON: ")) << s.text();
    } else {
      EXPECT_EQ(s.text(), c.message) << c.line;
    }
  }
}

TEST(HandleRequest, CommandsBeforeStart) {
  EngineFixture f;
  struct Case {
    HostRequest q;
    bool success;
    std::string code;
    std::string message;
  };
  // This request is valid in itself, so its refusal must come from the driver. With port 0 it is
  // refused for the address instead; the code is the same and only the message tells the two
  // apart.
  HostRequest add = request(ProxyHostCommand::AddAssignment);
  add.processId = 7;
  add.host = "203.0.113.7";
  add.port = 1080;
  HostRequest badAdd = add;
  badAdd.port = 0;
  // A number that belongs to no command; the answer has to name it.
  HostRequest unknown = request(static_cast<ProxyHostCommand>(8));
  // Removing an assignment and querying traffic succeed without a running driver, while Health,
  // SetPolicy and AddAssignment need one.
  const std::vector<Case> cases{
      {request(ProxyHostCommand::Health), false, "DRIVER_NOT_READY", "NetFilter 驱动未就绪"},
      {request(ProxyHostCommand::SetPolicy), false, "POLICY_SYNC_FAILED", "NetFilter 驱动未就绪"},
      {add, false, "INVALID_ASSIGNMENT", "添加进程过滤策略失败: NetFilter 驱动未就绪"},
      {badAdd, false, "INVALID_ASSIGNMENT", "节点地址或端口无效"},
      {request(ProxyHostCommand::RemoveAssignment), true, "", "分配已移除。"},
      {request(ProxyHostCommand::QueryTraffic), true, "", ""},
      {request(ProxyHostCommand::QueryTrafficBatch), true, "", ""},
      {unknown, false, "UNKNOWN_COMMAND", "未知命令: 8"},
  };
  for (const auto& c : cases) {
    HandledRequest h = handleRequest(f.engine, c.q);
    EXPECT_EQ(h.response.success, c.success) << c.message;
    EXPECT_EQ(h.response.errorCode, c.code);
    EXPECT_EQ(h.response.message, c.message);
    EXPECT_EQ(h.response.requestId, "r1");
    EXPECT_EQ(h.response.version, 1);
    EXPECT_FALSE(h.response.driverReady);
    EXPECT_FALSE(h.stop);
  }
}

TEST(HandleRequest, CommandsOfARunningEngine) {
  EngineFixture f;
  HandledRequest started = handleRequest(f.engine, request(ProxyHostCommand::Start));
  EXPECT_TRUE(started.response.success);
  EXPECT_EQ(started.response.message, "ProxyHost 和 NetFilter 驱动运行正常。");
  EXPECT_TRUE(started.response.driverReady);
  // Starting a running engine counts as success, so a client may repeat the command.
  EXPECT_TRUE(handleRequest(f.engine, request(ProxyHostCommand::Start)).response.success) << "Start twice";

  HandledRequest health = handleRequest(f.engine, request(ProxyHostCommand::Health));
  EXPECT_EQ(health.response.message, "代理核心与驱动运行正常。");
  EXPECT_TRUE(health.response.driverReady);

  HostRequest policy = request(ProxyHostCommand::SetPolicy);
  policy.targetProcessNames = {"Foo", "foo.exe"};
  policy.blockLocalIp = false;
  HandledRequest synced = handleRequest(f.engine, policy);
  EXPECT_EQ(synced.response.message, "策略已同步。");
  EXPECT_TRUE(synced.response.driverReady);
  // "Foo" gains the extension and then equals "foo.exe" apart from case, so one name is left, in
  // the spelling that came first.
  EXPECT_EQ(f.driver->calls().back(), "SetPolicy Foo.exe pass");
  EXPECT_FALSE(f.engine.shouldBlockUnassigned());

  // Protocol text picks Shadowsocks; anything else is SOCKS5.
  for (auto [text, protocol] : std::vector<std::pair<std::string, NodeProtocol>>{
           {" ShadowSocks ", NodeProtocol::Shadowsocks},
           {"SS", NodeProtocol::Shadowsocks},
           {"", NodeProtocol::Socks5},
           {"socks5", NodeProtocol::Socks5},
           {"ssr", NodeProtocol::Socks5}}) {
    // Every round assigns process 7 again, replacing the assignment of the round before. The
    // protocol text is compared as a whole after trimming and ignoring case: "SS" matches, but
    // "ssr" does not.
    HostRequest add = request(ProxyHostCommand::AddAssignment);
    add.processId = 7;
    add.host = "203.0.113.7";
    add.port = 8388;
    add.username = "u";
    add.password = "p";
    add.protocol = text;
    add.method = "aes-256-gcm";
    add.udpCapable = 2;
    HandledRequest h = handleRequest(f.engine, add);
    EXPECT_EQ(h.response.message, "分配已生效。");
    AssignmentPtr a = f.engine.assignmentFor(7);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->config.protocol, protocol) << text;
    EXPECT_EQ(a->config, (ProxyConfig{protocol, "203.0.113.7", 8388, "u", "p", "aes-256-gcm"}));
    // The value 2 in udpCapable turns UDP off for the assignment.
    EXPECT_TRUE(a->udpDisabled.load());
  }

  // Points to the assignment that the engine itself uses, so traffic added here appears in the
  // queries below. The counts come back as exactly 11 and 22, so the last replacement began at
  // zero.
  AssignmentPtr a = f.engine.assignmentFor(7);
  a->sent += 11;
  a->received += 22;
  f.engine.relayContext().assignments.setConnectionFailure(*a, Error("节点拒绝"));
  HostRequest query = request(ProxyHostCommand::QueryTraffic);
  query.processId = 7;
  HostResponse traffic = handleRequest(f.engine, query).response;
  EXPECT_EQ(traffic.bytesSent, 11);
  EXPECT_EQ(traffic.bytesReceived, 22);
  EXPECT_FALSE(traffic.connectionEstablished);
  EXPECT_EQ(traffic.lastError, "节点拒绝");
  EXPECT_TRUE(traffic.driverReady);

  HostRequest batch = request(ProxyHostCommand::QueryTrafficBatch);
  // One sample comes back for each requested id, in request order. The unknown process 99 gets
  // zeros instead of an error, and the repeated 7 is answered twice.
  batch.processIds = {7, 99, 7};
  HostResponse samples = handleRequest(f.engine, batch).response;
  ASSERT_EQ(samples.traffic.size(), 3u);
  EXPECT_EQ(samples.traffic[0], (HostTrafficSample{7, 11, 22, false, "节点拒绝"}));
  EXPECT_EQ(samples.traffic[1], (HostTrafficSample{99, 0, 0, false, ""}));
  EXPECT_EQ(samples.traffic[2], samples.traffic[0]);

  batch.processIds.assign(1024, 7);
  EXPECT_EQ(handleRequest(f.engine, batch).response.traffic.size(), 1024u);
  // 1024 ids are still allowed. One more refuses the whole request, with no partial samples,
  // though the response still reports the driver's state.
  batch.processIds.assign(1025, 7);
  HostResponse tooMany = handleRequest(f.engine, batch).response;
  EXPECT_EQ(tooMany.errorCode, "BATCH_TOO_LARGE");
  EXPECT_EQ(tooMany.message, "单次最多查询 1024 个进程");
  EXPECT_TRUE(tooMany.traffic.empty());
  EXPECT_TRUE(tooMany.driverReady);

  // Must stay the last command, since the engine is no longer started after it.
  HandledRequest stop = handleRequest(f.engine, request(ProxyHostCommand::Shutdown));
  EXPECT_TRUE(stop.stop);
  EXPECT_TRUE(stop.response.success);
  EXPECT_EQ(stop.response.message, "ProxyHost 已安全停止。");
  EXPECT_FALSE(stop.response.driverReady);
  EXPECT_FALSE(f.engine.started());
}

TEST(HandleRequest, StartFailureIsReportedUnchanged) {
  EngineFixture f;
  // The driver's text has to arrive word for word, whereas AddAssignment puts its own words in
  // front of a driver error.
  f.driver->failStart("NetFilter 驱动初始化失败，NF=-1，Win32=拒绝访问");
  HostResponse r = handleRequest(f.engine, request(ProxyHostCommand::Start)).response;
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.errorCode, "DRIVER_INIT_FAILED");
  EXPECT_EQ(r.message, "NetFilter 驱动初始化失败，NF=-1，Win32=拒绝访问");
  EXPECT_FALSE(r.driverReady);
}

TEST(HandleRequest, UnexpectedFailureBecomesPanicGuard) {
  EngineFixture f;
  ASSERT_TRUE(f.engine.start().ok());
  // The driver now throws from SetPolicy instead of returning an error. handleRequest has to catch
  // that, put the exception's text into the message and keep the request id, without asking the
  // loop to stop.
  f.driver->throwOnSetPolicy();
  HandledRequest h = handleRequest(f.engine, request(ProxyHostCommand::SetPolicy));
  EXPECT_FALSE(h.stop);
  EXPECT_EQ(h.response.errorCode, "PANIC_GUARD");
  EXPECT_EQ(h.response.message, "代理核心已拦截内部异常: policy exploded");
  EXPECT_TRUE(h.response.driverReady);
  EXPECT_EQ(h.response.requestId, "r1");
}

TEST(ResponseCache, FirstInFirstOutOver256Ids) {
  ResponseCache cache;
  // One more id than the cache holds, so storing id256 pushes out id0, the oldest. The lookup of
  // id0 at step 100 makes the difference visible: if reading refreshed an entry, id1 would be gone
  // instead.
  for (int i = 0; i < 257; ++i) {
    HostResponse r;
    r.requestId = "id" + std::to_string(i);
    r.message = std::to_string(i);
    cache.put(r.requestId, r);
    if (i == 100) {
      ASSERT_TRUE(cache.get("id0").has_value()) << "a lookup does not refresh";
    }
  }
  EXPECT_FALSE(cache.get("id0").has_value());
  ASSERT_TRUE(cache.get("id1").has_value());
  EXPECT_EQ(cache.get("id256")->message, "256");
}

}  // namespace
}  // namespace zundra
