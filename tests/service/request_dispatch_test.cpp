// The runtime's request handling behind a real service pipe: the repeated-id cache, the version
// check and the command table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "client/service_pipe_client.h"
#include "service/pipe_server.h"
#include "service/service_runtime.h"
#include "support/pipe_dir.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;

// Sends requests through a client and a real socket to a pipe server, which hands them to the
// runtime's handleRequest, and compares the answers. The fixture runs the server on its own thread
// over a temporary socket folder and data folder; remote shutdown is refused until a test enables
// it. Because answers are cached by request id, a test that wants a command to run must use a
// fresh id. The last tests use the request cache, a bare RequestDispatcher and the runtime's own
// Start and Close.
constexpr auto kUnknown = static_cast<ServiceCommand>(9);
// Text logged when a Shutdown is accepted; shutdownRuns counts it to tell a real run from a cached
// answer.
constexpr std::string_view kShutdownAccepted = "收到界面的优雅退出请求。";

ServiceRequest request(std::string id, ServiceCommand command, int64_t version = 1) {
  ServiceRequest r;
  r.version = version;
  r.requestId = std::move(id);
  r.command = command;
  return r;
}

ServiceResponse answer(std::string id, bool success, std::string code, std::string message) {
  return ServiceResponse{1, std::move(id), success, std::move(code), std::move(message), {}, {}};
}

// The id is blank here and filled in by withId, since an answer carries the id of its request.
const ServiceResponse kUnknownAnswer = answer("", false, "UNKNOWN_COMMAND", "未知命令。");

class RequestDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = testing::runtimeIn(dataDir_.str());
    ASSERT_NE(runtime_, nullptr);
    // The handler holds its own shared_ptr, so the runtime lives as long as the server may call
    // it.
    server_ = std::make_unique<ServicePipeServer>(
        std::make_shared<FileLogger>(),
        [rt = runtime_](std::stop_token s, const ServiceRequest& r) { return rt->handleRequest(s, r); });
    runner_ = std::jthread([this](std::stop_token stop) { server_->Run(stop); });
    // The server thread may not have opened its socket yet, hence the generous time limit.
    auto c = ServicePipeClient::connect(10s);
    ASSERT_TRUE(c.ok()) << c.error().text();
    client_.emplace(std::move(c).value());
    // A lost answer then fails the read instead of hanging the test. The deadline is one fixed
    // moment for the whole test, not 30 s per request.
    client_->pipe().SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  }
  void TearDown() override {
    // Assigning an empty jthread requests stop and joins the old one, so the server has finished
    // before the runtime closes.
    runner_ = {};
    if (runtime_) runtime_->Close();
  }

  ServiceResponse send(ServiceRequest r) {
    // A failed round trip is recorded as a test failure and becomes an empty response, so the
    // caller's comparison can still run.
    auto a = client_->roundTrip(std::move(r));
    EXPECT_TRUE(a.ok()) << a.error().text();
    return a.ok() ? *a : ServiceResponse{};
  }
  ServiceResponse send(std::string id, ServiceCommand command, int64_t version = 1) {
    return send(request(std::move(id), command, version));
  }
  // How many times the Shutdown command really ran.
  size_t shutdownRuns() const {
    std::string log;
    // Reads every file below the data folder, so the count does not depend on where the log lies
    // or what it is called.
    for (const auto& f : std::filesystem::recursive_directory_iterator(dataDir_.path())) {
      if (f.is_regular_file()) log += testing::readFile(f.path().string());
    }
    size_t n = 0;
    for (size_t at = log.find(kShutdownAccepted); at != std::string::npos; at = log.find(kShutdownAccepted, at + 1)) ++n;
    return n;
  }
  static ServiceResponse withId(ServiceResponse a, std::string id) {
    a.requestId = std::move(id);
    return a;
  }

  // Members are destroyed in reverse order, so the socket folder outlives the client and the
  // server that use it.
  testing::TempPipeDir pipeDir_;
  testing::TempDir dataDir_;
  std::shared_ptr<ServiceRuntime> runtime_;
  std::unique_ptr<ServicePipeServer> server_;
  std::jthread runner_;
  std::optional<ServicePipeClient> client_;
};

TEST_F(RequestDispatchTest, ARepeatedIdGetsTheFirstAnswerWhateverItNowAsks) {
  runtime_->EnableRemoteShutdown();
  const ServiceResponse accepted = answer("s", true, "", "服务正在退出。");
  EXPECT_EQ(send("s", ServiceCommand::Shutdown), accepted);
  // The id alone decides: a different command under a known id gets the stored answer and is never
  // looked at.
  EXPECT_EQ(send("s", kUnknown), accepted);
  EXPECT_EQ(send("s", ServiceCommand::Shutdown), accepted);
  EXPECT_EQ(shutdownRuns(), 1u);

  // Unknown commands are cached too, and the empty id is an id like any other.
  for (std::string id : {"u", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(send(id, kUnknown), withId(kUnknownAnswer, id));
    EXPECT_EQ(send(id, ServiceCommand::Shutdown), withId(kUnknownAnswer, id));
  }
  // The Shutdown requests in the loop were answered from the cache, so the count has not moved.
  EXPECT_EQ(shutdownRuns(), 1u);
}

TEST_F(RequestDispatchTest, GetSnapshotAnswersWithTheRuntimesState) {
  runtime_->proxyHost().setHealth(false, false, "代理核心启动中，请稍候。");
  ServiceResponse a = send("snap", ServiceCommand::GetSnapshot);
  ASSERT_NE(a.snapshot, nullptr);
  // The snapshot is taken off a copy so that the remaining fields can be compared in one step; its
  // contents are checked separately.
  ServiceResponse head = a;
  head.snapshot.reset();
  EXPECT_EQ(head, answer("snap", true, "", ""));
  EXPECT_EQ(a.snapshot->health.message, "代理核心启动中，请稍候。");
  EXPECT_TRUE(a.snapshot->health.serviceHealthy);
  EXPECT_TRUE(a.snapshot->assignments.empty());
  EXPECT_EQ(a.snapshot->settings, runtime_->configuration().getSettings());
}

TEST_F(RequestDispatchTest, ResolveProcessNamesARunningProcess) {
  struct Case {
    const char* name;
    std::optional<int64_t> pid;
    ServiceResponse expected;
  };
  const Case cases[] = {
      {"this test", static_cast<int64_t>(::getpid()),
       [] {
         ServiceResponse r = answer("", true, "", "");
         // The full 21-character name is expected. Linux cuts a process's comm name to 15
         // characters, so a lookup resting on that alone would give "test_request_di.exe".
         r.value = "test_request_dispatch.exe";
         return r;
       }()},
      {"no process id", std::nullopt, answer("", false, "INVALID_PID", "缺少进程 ID。")},
      {"no such process", int64_t{1} << 40, answer("", false, "PROCESS_NOT_FOUND", "找不到指定进程。")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name serves as the request id; with a shared id, the second case would get the
    // first one's cached answer.
    ServiceRequest r = request(c.name, ServiceCommand::ResolveProcess);
    r.processId = c.pid;
    EXPECT_EQ(send(r), withId(c.expected, c.name));
  }
}

TEST_F(RequestDispatchTest, CommandsWithoutAHandlerAreUnknown) {
  for (int64_t c : {9, -1, 1000}) {
    SCOPED_TRACE(c);
    std::string id = "c" + std::to_string(c);
    EXPECT_EQ(send(id, static_cast<ServiceCommand>(c)), withId(kUnknownAnswer, id));
  }
}

TEST_F(RequestDispatchTest, AVersionMismatchIsNotCached) {
  EXPECT_EQ(send("v", ServiceCommand::Shutdown, 2), answer("v", false, "VERSION_MISMATCH", "客户端版本不兼容。"));
  // The same id now reaches the command, so the refused version left nothing in the cache. The
  // refusal here comes from Shutdown itself, as remote shutdown was not enabled.
  EXPECT_EQ(send("v", ServiceCommand::Shutdown),
            answer("v", false, "SHUTDOWN_NOT_ALLOWED", "系统服务模式下不接受界面关闭请求。"));
}

TEST_F(RequestDispatchTest, TheOldestIdIsForgottenAfter256Others) {
  // Refused first; once forgotten, the same id runs again and is accepted.
  EXPECT_EQ(send("first", ServiceCommand::Shutdown).errorCode, "SHUTDOWN_NOT_ALLOWED");
  // From here on a rerun would be accepted, so a refusal proves that the answer came from the
  // cache.
  runtime_->EnableRemoteShutdown();
  // With "first" these 255 make 256 ids, the cache's capacity. The hit on "first" below does not
  // renew its place: "one-more" is the 257th id and still pushes it out.
  for (int i = 0; i < 255; ++i) send("id" + std::to_string(i), kUnknown);
  EXPECT_EQ(send("first", ServiceCommand::Shutdown).errorCode, "SHUTDOWN_NOT_ALLOWED") << "256 ids fit";
  send("one-more", kUnknown);
  EXPECT_TRUE(send("first", ServiceCommand::Shutdown).success);
}

TEST_F(RequestDispatchTest, StoringAnIdAgainKeepsItsPlaceInTheEvictionOrder) {
  const ServiceResponse early = answer("a", true, "", "early");
  const ServiceResponse late = answer("a", true, "", "late");
  runtime_->requests().cache("a", early);
  for (int i = 1; i < 256; ++i) runtime_->requests().cache("id" + std::to_string(i), kUnknownAnswer);
  // Replaces the stored answer but not the position. "a" remains the oldest of 256, so "newest"
  // evicts it and leaves "id1" in place.
  runtime_->requests().cache("a", late);
  EXPECT_EQ(runtime_->requests().getCached("a"), late);
  runtime_->requests().cache("newest", kUnknownAnswer);
  EXPECT_EQ(runtime_->requests().getCached("a"), std::nullopt) << "a was stored first, so it goes first";
  EXPECT_TRUE(runtime_->requests().getCached("id1").has_value());
  EXPECT_TRUE(runtime_->requests().getCached("newest").has_value());
}

TEST(RequestDispatcher, AFailingHandlerIsAnsweredAndLoggedAndItsAnswerCached) {
  testing::TempDir data;
  RequestDispatcher dispatcher(testing::loggerIn(data.str()));
  int runs = 0;
  // The exception's text becomes the message of an OPERATION_FAILED answer. That answer is cached
  // like a success, so the second request neither runs the handler nor logs again.
  dispatcher.setHandler(ServiceCommand::TestNodes, [&](std::stop_token, const ServiceRequest&) -> ServiceResponse {
    ++runs;
    throw std::runtime_error("boom");
  });
  const ServiceResponse failed = answer("t", false, "OPERATION_FAILED", "boom");
  EXPECT_EQ(dispatcher.handleRequest({}, request("t", ServiceCommand::TestNodes)), failed);
  EXPECT_EQ(dispatcher.handleRequest({}, request("t", ServiceCommand::TestNodes)), failed);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(testing::countOccurrences(testing::readServiceLog(data.str()), "[WARN] 命令 5 执行失败: boom\n"), 1u);
}

// Start runs the pipe server among its tasks; Stop ends it and removes the socket.
TEST(RuntimePipe, StartServesThePipeAndStopEndsIt) {
  // Set up before the runtime, so that the runtime's server and the client both use this folder
  // for the socket.
  testing::TempPipeDir pipeDir;
  testing::TempDir dataDir;
  auto runtime = testing::runtimeIn(dataDir.str());
  ASSERT_NE(runtime, nullptr);
  ASSERT_TRUE(runtime->Start(std::stop_token()).ok());
  auto client = ServicePipeClient::connect(10s);
  ASSERT_TRUE(client.ok()) << client.error().text();
  client->pipe().SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  auto a = client->roundTrip(request("start", ServiceCommand::GetSnapshot));
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE(a->success && a->snapshot);
  EXPECT_EQ(a->snapshot->health.message, "等待 Quendari 启动监听。");
  runtime->Close();
  uint8_t b;
  // The client is still connected, so end of stream shows that Close ended the connection from the
  // server's side.
  EXPECT_TRUE(client->pipe().read({&b, 1}).error().is(ErrorKind::EndOfStream));
  EXPECT_FALSE(std::filesystem::exists(pipeDir.file(std::string(ServicePipeName))));
}

}  // namespace
}  // namespace zundra
