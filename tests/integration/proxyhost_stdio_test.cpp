// The real proxy host over its standard input and output, as the service drives it: one request
// line, one answer line.
#include <gtest/gtest.h>

#include "base/go_format.h"
#include "proxyhost_fixture.h"
#include "support/open_file_limit.h"

namespace zundra {
namespace {

using testing::ProxyHostRun;
using testing::requestLine;
using testing::splitLines;

// Builds the processIds field from 1 up to count: ids(3) gives "processIds":[1,2,3]. It has no
// braces, because requestLine() puts it in as its extra part.
std::string ids(int count) {
  std::string list = "\"processIds\":[";
  for (int i = 1; i <= count; ++i) list += (i > 1 ? "," : "") + std::to_string(i);
  return list + "]";
}

// One row of the protocol table: the line to send, then the requestId, success, errorCode and
// message expected in the answer.
struct Exchange {
  std::string request;
  std::string id;
  bool success;
  std::string code;
  std::string message;  // "*": checked separately
};

// Every relayed connection holds two descriptors: the host raises its soft limit to the hard one.
TEST(ProxyHostStdio, RaisesItsDescriptorLimit) {
  ProxyHostRun run;
  std::unique_ptr<testing::ChildProcess> host;
  // Kept outside the block because it is compared after the lowered limit is gone.
  uint64_t hard = 0;
  {
    // The lowered limit covers only the start. A child inherits the limits in force at that
    // moment, so the host begins with the low soft limit while this test gets its own back at the
    // end of the block.
    testing::LoweredOpenFileLimit lowered(256);
    hard = lowered.hard();
    host = run.start();
  }
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(host->writeLine(requestLine("h", 5)));
  // An answer shows that the host is past its start-up; reading its limits any earlier could still
  // find the inherited ones.
  ASSERT_TRUE(host->readLine().has_value()) << run.errors();
  EXPECT_EQ(testing::openFileLimits(host->pid()), std::make_pair(hard, hard));
}

TEST(ProxyHostStdio, AnswersTheWholeProtocol) {
  ProxyHostRun run;
  auto host = run.start();
  ASSERT_NE(host, nullptr);
  // The whole message can be compared because the fixture chose the missing folder.
  const std::string noCgroup = "eBPF 拦截驱动无法打开 cgroup 目录 " + run.dir.file("no-cgroup") + ": No such file or directory";
  // The rows run in this order against one host, so earlier rows can affect later ones, and the
  // checks after the loop pick answers by row number. A row added in the middle shifts those
  // numbers: 5 is b1024, 9 is q, 10 and 11 are the two rm rows.
  const std::vector<Exchange> table{
      {"{this is not json", "", false, "INVALID_REQUEST", "*"},
      {R"({"version":2,"requestId":"v2","command":5})", "v2", false, "INVALID_REQUEST", "协议版本不兼容: 2"},
      {requestLine("", 5), "", false, "INVALID_REQUEST", "缺少请求 ID"},
      {requestLine("u8", 8), "u8", false, "UNKNOWN_COMMAND", "未知命令: 8"},
      {requestLine("h1", 5), "h1", false, "DRIVER_NOT_READY", "NetFilter 驱动未就绪"},
      {requestLine("b1024", 7, ids(1024)), "b1024", true, "", ""},
      {requestLine("b1025", 7, ids(1025)), "b1025", false, "BATCH_TOO_LARGE", "单次最多查询 1024 个进程"},
      {requestLine("bempty", 7, "\"processIds\":[]"), "bempty", true, "", ""},
      {requestLine("bnone", 7), "bnone", true, "", ""},
      {requestLine("q", 4, "\"processId\":5"), "q", true, "", ""},
      {requestLine("rm", 3, "\"processId\":5"), "rm", true, "", "分配已移除。"},
      {requestLine("rm", 3, "\"processId\":5"), "rm", true, "", "分配已移除。"},
      {requestLine("pol", 1, "\"targetProcessNames\":[\"a.exe\"],\"blockLocalIp\":true"), "pol", false,
       "POLICY_SYNC_FAILED", "NetFilter 驱动未就绪"},
      {requestLine("add", 2, "\"processId\":5,\"host\":\"127.0.0.1\",\"port\":1080"), "add", false,
       "INVALID_ASSIGNMENT", "添加进程过滤策略失败: NetFilter 驱动未就绪"},
      {requestLine("s1", 0), "s1", false, "DRIVER_INIT_FAILED", noCgroup},
      {requestLine("s2", 0), "s2", false, "DRIVER_INIT_FAILED", noCgroup},
      // A malformed line keeps the id read before the fault.
      {R"({"version":1,"requestId":"cut","command":5)", "cut", false, "INVALID_REQUEST",
       "无效 JSON: unexpected end of JSON input"},
  };
  std::vector<std::string> answers;
  for (const auto& x : table) {
    // One line out, one line back, before the next is sent. A request without an answer therefore
    // stops the test at its own row instead of shifting the later answers.
    ASSERT_TRUE(host->writeLine(x.request));
    auto line = host->readLine();
    ASSERT_TRUE(line.has_value()) << x.request << "\n" << run.errors();
    answers.push_back(*line);
    ProxyHostResponse r;
    ASSERT_TRUE(decodeJson(*line, r).ok()) << *line;
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.requestId, x.id) << *line;
    EXPECT_EQ(r.success, x.success) << *line;
    EXPECT_EQ(r.errorCode, x.code) << *line;
    if (x.message != "*") {
      EXPECT_EQ(r.message, x.message) << *line;
    }
    // Holds for all rows, since both Start requests in the table fail.
    EXPECT_FALSE(r.driverReady) << *line;
  }
  // The first row's "*" is made good here: only the beginning of the parser's message is compared.
  EXPECT_NE(answers[0].find("\"message\":\"无效 JSON: invalid character 't' looking for beginning of object key"),
            std::string::npos)
      << answers[0];
  ProxyHostResponse batch;
  ASSERT_TRUE(decodeJson(answers[5], batch).ok());
  ASSERT_EQ(batch.traffic.size(), 1024u);
  // Samples follow the order of the request, so index 1023 belongs to process 1024. A process
  // without an assignment still gets a sample, with zero counts.
  EXPECT_EQ(batch.traffic[1023], (TrafficSample{1024, 0, 0, false, ""}));
  // The batch over the limit, the empty list and the missing list: in these the traffic key is
  // left out altogether, which a decoded response could not show.
  for (size_t i : {6u, 7u, 8u}) EXPECT_EQ(answers[i].find("\"traffic\""), std::string::npos) << answers[i];
  // Compared as raw text, which also fixes the order of the fields and that zero and empty values
  // are written out.
  EXPECT_EQ(answers[9],
            R"({"version":1,"requestId":"q","success":true,"errorCode":"","message":"","driverReady":false,)"
            R"("bytesSent":0,"bytesReceived":0,"connectionEstablished":false,"lastError":""})");
  EXPECT_EQ(answers[10], answers[11]) << "the resent id gets the same bytes";

  // Shutdown is the last answer, even with more input waiting and standard input still open.
  ASSERT_TRUE(host->writeRaw(requestLine("bye", 6) + "\n" + requestLine("after", 5) + "\n"));
  std::vector<std::string> rest = splitLines(host->readRest());
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0],
            R"({"version":1,"requestId":"bye","success":true,"errorCode":"","message":"ProxyHost 已安全停止。",)"
            R"("driverReady":false,"bytesSent":0,"bytesReceived":0,"connectionEstablished":false,"lastError":""})");
  EXPECT_EQ(host->wait(), 0);
  // The complete error output, not a search in it: the failed starts and malformed requests above
  // must add nothing there.
  EXPECT_EQ(run.errors(), "[ZUNDRA] 跳过 IPv6 关闭：检测到 ZUNDRA_NO_IPV6_TOGGLE 环境变量。\n");
}

TEST(ProxyHostStdio, EndOfInputAfterALineEndsTheProgram) {
  // The first input ends with a newline, the second does not. Both must be answered before the
  // program ends, so a last line cut off by the end of input still counts as a request.
  for (std::string last : {requestLine("only", 4, "\"processId\":1") + "\n", requestLine("nolf", 4)}) {
    ProxyHostRun run;
    auto host = run.start();
    ASSERT_TRUE(host->writeRaw(last));
    // Closing the input is what lets readRest() return: no shutdown is sent, so the host ends only
    // when it sees the end of its input.
    host->closeInput();
    std::vector<std::string> lines = splitLines(host->readRest());
    ASSERT_EQ(lines.size(), 1u) << last;
    EXPECT_NE(lines[0].find("\"success\":true"), std::string::npos);
    EXPECT_EQ(host->wait(), 0);
  }
}

TEST(ProxyHostStdio, BlankPipeNameMeansStandardStreams) {
  ProxyHostRun run;
  // The value is set but holds only blanks, so the host must treat it like an unset name and not
  // refuse it as invalid.
  run.env.set("ZUNDRA2_CONTROL_PIPE", " \t ");
  auto host = run.start();
  ASSERT_TRUE(host->writeLine(requestLine("x", 6)));
  // A missing answer becomes an empty string, so the check fails and prints the host's errors.
  EXPECT_NE(host->readLine().value_or("").find("\"requestId\":\"x\""), std::string::npos) << run.errors();
  EXPECT_EQ(host->wait(), 0);
}

TEST(ProxyHostStdio, RefusedOrMissingPipeEndsTheProgram) {
  // Names refused before any open is tried: 129 characters long, with a space, with a backslash,
  // with characters outside ASCII, and with two dots in a row.
  for (std::string name : {std::string(129, 'a'), std::string("a b"), std::string("a\\b"), std::string("名字"),
                           std::string("ZUNDRA2..x")}) {
    ProxyHostRun run;
    run.env.set("ZUNDRA2_CONTROL_PIPE", name);
    auto host = run.start();
    EXPECT_EQ(host->readRest(), "");
    // The program ends with status 0 here too, so the reason shows only in the error output.
    EXPECT_EQ(host->wait(), 0);
    EXPECT_NE(run.errors().find("打开服务控制通道失败: 控制管道名不合法: " + goQuote(name) + "\n"), std::string::npos)
        << run.errors();
  }

  ProxyHostRun run;
  // This name is well formed, so the host goes on to open it. Nothing made the fixture's "pipes"
  // folder, so the open fails, and the message carries the full path instead of the quoted name.
  const std::string name = "ZUNDRA2.ProxyHost.00000000000000000000000000000000";
  run.env.set("ZUNDRA2_CONTROL_PIPE", name);
  auto host = run.start();
  EXPECT_EQ(host->readRest(), "");
  EXPECT_EQ(host->wait(), 0);
  EXPECT_NE(run.errors().find("打开服务控制通道失败: open " + run.dir.file("pipes") + "/" + name +
                              ": no such file or directory\n"),
            std::string::npos)
      << run.errors();
}

}  // namespace
}  // namespace zundra
