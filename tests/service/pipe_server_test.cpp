/*
 * Runs a ServicePipeServer on its own thread in a private pipe directory and drives it through
 * client connections, checking answers, log text and the socket file. A test sets the scripted
 * handler first, then calls start(), then opens clients, because the server's threads read the
 * handler while it runs. Requests go through the usual client call, or as raw bytes where the
 * framing itself is tested. Stopping requests the token and joins the thread, so once stop()
 * returns Run has ended and the log can be read as a whole.
 */
#include "service/pipe_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/service_pipe_client.h"
#include "contracts/framing.h"
#include "support/eventually.h"
#include "support/pipe_dir.h"
#include "support/temp_dir.h"
#include "common/local_clock.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;

// An upper limit for waits that should end much sooner, so a broken server fails a test instead of
// hanging it.
constexpr auto kPatience = 10s;

// Every log file of the directory, concatenated.
std::string readLogs(const std::string& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) all += testing::readFile(entry.path().string());
  return all;
}

std::string bytesOf(const void* data, size_t n) { return std::string(static_cast<const char*>(data), n); }

// Builds a message by hand: four length bytes, lowest first, then the body. The length is not
// checked against the body, so a test can announce a wrong one. Length 5 becomes 05 00 00 00.
std::string frame(uint32_t length, std::string_view body) {
  uint8_t prefix[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                       static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
  return bytesOf(prefix, 4) + std::string(body);
}

// The version can be set so that a test can send one the server does not accept.
ServiceRequest request(std::string id, ServiceCommand command = ServiceCommand::GetSnapshot, int64_t version = 1) {
  ServiceRequest r;
  r.version = version;
  r.requestId = std::move(id);
  r.command = command;
  return r;
}

// A server on a private pipe directory with a scripted handler, run on its own thread.
class PipeServerTest : public ::testing::Test {
 protected:
  // Warnings about clients are written every time unless a period is given.
  void start(std::chrono::milliseconds readTimeout = ServicePipeServer::kDefaultReadTimeout,
             std::chrono::milliseconds clientWarningPeriod = 0ms) {
    server_ = std::make_unique<ServicePipeServer>(
        logger_,
        [this](std::stop_token stop, const ServiceRequest& r) {
          // Counted before the handler runs, so calls that throw or block count too. Client
          // requests may run in parallel, hence the atomic.
          ++calls_;
          return handler_(stop, r);
        },
        readTimeout, std::string(ServicePipeName), clientWarningPeriod);
    runner_ = std::jthread([this](std::stop_token stop) { server_->Run(stop); });
  }
  // Stops the server and waits for Run to return.
  void stop() {
    runner_.request_stop();
    runner_.join();
  }
  // Some tests have already called stop(). Joining a thread twice would throw, so only a running
  // server is stopped here.
  void TearDown() override {
    if (runner_.joinable()) stop();
  }

  ServicePipeClient open() {
    auto c = ServicePipeClient::connect(kPatience);
    EXPECT_TRUE(c.ok()) << c.error().text();
    // Without a deadline a read would block for good if the server neither answered nor closed the
    // connection.
    c->pipe().SetReadDeadline(std::chrono::steady_clock::now() + kPatience);
    return std::move(c).value();
  }
  std::string logs() const { return readLogs(logDir_.str()); }
  // Waits until the log contains `text`.
  bool logged(std::string_view text) const {
    // Log lines are written on the server's threads and may come after the client has seen its
    // connection end, so the text is polled for rather than read once.
    auto giveUp = std::chrono::steady_clock::now() + kPatience;
    while (logs().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  testing::TempPipeDir pipeDir_;
  testing::TempDir logDir_;
  std::shared_ptr<FileLogger> logger_ =
      std::make_shared<FileLogger>([this] { return logDir_.str(); }, &localNow);
  std::atomic<int> calls_{0};
  std::function<ServiceResponse(std::stop_token, const ServiceRequest&)> handler_ =
      [](std::stop_token, const ServiceRequest& r) {
        ServiceResponse a;
        a.requestId = r.requestId;
        a.success = true;
        // Returns the command's number as the value, so a test can see that the command arrived
        // unchanged.
        a.value = std::to_string(static_cast<int64_t>(r.command));
        return a;
      };
  std::unique_ptr<ServicePipeServer> server_;
  // Declared after the server and so destroyed before it: the jthread joins in its destructor, and
  // Run must not outlive the object it runs on.
  std::jthread runner_;
};

TEST_F(PipeServerTest, AnswersEveryRequestOfAConnectionInOrderAndCompletesTheAnswer) {
  // The handler leaves version and id empty on purpose: the server fills them in.
  handler_ = [](std::stop_token, const ServiceRequest& r) {
    ServiceResponse a;
    a.version = 0;
    a.requestId = r.requestId == "keep" ? "handler-id" : "";
    a.success = true;
    a.value = std::to_string(static_cast<int64_t>(r.command));
    return a;
  };
  start();
  auto client = open();
  struct Case {
    std::string id;
    ServiceCommand command;
    std::string answerId;
  };
  // An empty answer id is replaced by the request's id ("a", "b"), while one set by the handler
  // ("handler-id") is kept. In the last case both are empty, so the answer's id is empty as well.
  const Case cases[] = {{"a", ServiceCommand::GetSnapshot, "a"},
                        {"b", ServiceCommand::ResolveProcess, "b"},
                        {"keep", ServiceCommand::Shutdown, "handler-id"},
                        {"", ServiceCommand::SaveNodes, ""}};
  for (const auto& c : cases) {
    auto answer = client.roundTrip(request(c.id, c.command));
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    // The handler returned version 0, so the 1 comes from the server.
    EXPECT_EQ(answer->version, 1);
    EXPECT_EQ(answer->requestId, c.answerId);
    EXPECT_EQ(answer->value, std::to_string(static_cast<int64_t>(c.command)));
  }
  EXPECT_EQ(calls_.load(), 4);
}

TEST_F(PipeServerTest, OtherVersionsAreRefusedWithoutReachingTheHandler) {
  start();
  auto client = open();
  for (int64_t version : {2, -1, 0}) {
    SCOPED_TRACE(version);
    ServiceRequest r = request("v", ServiceCommand::GetSnapshot, version);
    ASSERT_TRUE(WriteMessage(client.pipe(), r).ok());  // sent as is, version 0 included
    ServiceResponse answer;
    ASSERT_TRUE(ReadMessage(client.pipe(), answer).ok());
    // The whole answer is compared: it carries the server's version 1 and the request's id, and
    // has neither snapshot nor value.
    EXPECT_EQ(answer, (ServiceResponse{1, "v", false, "VERSION_MISMATCH", "客户端版本不兼容。", {}, {}}));
  }
  EXPECT_EQ(calls_.load(), 0);
  // The refusals leave the connection open, so a request with the right version is still served on
  // it.
  EXPECT_TRUE(client.roundTrip(request("v")).ok());
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(PipeServerTest, MalformedMessagesCloseTheConnectionWithoutAnAnswerAndAreLogged) {
  start();
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // the error line under the WARN
  };
  // The first two cases are wrong in the length alone, the third has a correct length of 5 but a
  // body that is not JSON, and the last announces 100 bytes and sends 12.
  const Case cases[] = {
      {"length 0", frame(0, ""), "消息长度无效。"},
      {"length over 4 MiB", frame(kMaxMessageBytes + 1, "{}"), "消息长度无效。"},
      {"invalid JSON", frame(5, "{nope"), "消息内容无效。"},
      {"ends inside the body", frame(100, "{\"version\":1"), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = open();
    ASSERT_TRUE(client.pipe().write({reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()}).ok());
    // With 12 of 100 bytes sent, the server is still waiting for the other 88. Only the client's
    // closing turns that into an unexpected end.
    if (std::string_view(c.name) == "ends inside the body") {
      // The server sees the end inside the announced body.
      ASSERT_TRUE(client.pipe().Close().ok());
    } else {
      uint8_t b;
      auto r = client.pipe().read({&b, 1});
      ASSERT_FALSE(r.ok()) << "an answer was sent";
      // The end of the stream shows that the server closed the connection. A timeout would mean
      // that it had merely stayed silent.
      EXPECT_TRUE(r.error().is(ErrorKind::EndOfStream)) << r.error().text();
    }
    EXPECT_TRUE(logged("[WARN] 读取客户端请求失败。\n" + c.error)) << logs();
  }
  EXPECT_EQ(calls_.load(), 0);
}

// Any local program can make requests fail at will: a burst of them writes one line, not one each.
TEST_F(PipeServerTest, WarningsAboutClientsAreRateLimited) {
  // The real warning period is used here, whereas other tests pass 0 to get every warning.
  start(ServicePipeServer::kDefaultReadTimeout, ServicePipeServer::kClientWarningPeriod);
  const std::string bad = frame(0, "");
  for (int i = 0; i < 20; ++i) {
    auto client = open();
    ASSERT_TRUE(client.pipe().write({reinterpret_cast<const uint8_t*>(bad.data()), bad.size()}).ok());
    uint8_t b;
    // The end comes after the server has dealt with the warning.
    ASSERT_FALSE(client.pipe().read({&b, 1}).ok());
  }
  // Stopped first, so that no client task can add a line while the lines are counted.
  stop();
  const std::string all = logs();
  size_t lines = 0;
  // Each search starts one character after the last hit. Without the + 1 it would find the same
  // hit forever.
  for (size_t at = all.find("[WARN]"); at != std::string::npos; at = all.find("[WARN]", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << all;
  EXPECT_NE(all.find("[WARN] 读取客户端请求失败。\n消息长度无效。\n"), std::string::npos) << all;
}

TEST_F(PipeServerTest, ClientLeavingBetweenRequestsIsNotLoggedButASilentOneIsDroppedWithAWarning) {
  start(300ms);
  {
    // The client goes out of scope after one full exchange, so its connection ends between two
    // requests and not inside one.
    auto leaving = open();
    ASSERT_TRUE(leaving.roundTrip(request("x")).ok());
  }
  auto silent = open();
  uint8_t b;
  // The client's own deadline is 10 s and the server's limit 300 ms, so an end of stream here is
  // the server dropping the silent client.
  auto r = silent.pipe().read({&b, 1});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::EndOfStream)) << r.error().text();
  EXPECT_TRUE(logged("[WARN] 读取客户端请求失败。\ni/o timeout\n"));
  stop();
  std::string all = logs();
  size_t first = all.find("[WARN]");
  EXPECT_EQ(all.find("[WARN]", first + 1), std::string::npos) << "only the silent client is logged:\n" << all;
}

TEST_F(PipeServerTest, ServesThirtyTwoClientsAtOnceAndTheThirtyThirdWaitsForAFreeOne) {
  start();
  std::vector<ServicePipeClient> clients;
  for (int i = 0; i < 32; ++i) {
    clients.push_back(open());
    // The round trip proves that the server has taken this client on before the next one connects.
    // A connection alone could still be waiting in the queue.
    ASSERT_TRUE(clients.back().roundTrip(request("c" + std::to_string(i))).ok()) << i;
  }
  const std::string busy = "[WARN] 命名管道监听失败，正在重试。";
  EXPECT_TRUE(logged(busy));
  // Connecting works although all 32 instances are taken. The request can even be written, but it
  // lies unread until one is free.
  auto extra = open();
  ASSERT_TRUE(WriteMessage(extra.pipe(), request("extra")).ok());
  // The server has found every instance busy again since the extra client knocked.
  auto busyCount = [&] {
    const std::string all = logs();
    size_t n = 0;
    for (size_t at = all.find(busy); at != std::string::npos; at = all.find(busy, at + 1)) ++n;
    return n;
  };
  const size_t before = busyCount();
  // One more warning could belong to an attempt that was already under way when the count was
  // taken. The second must come from an attempt begun after the extra client had written its
  // request.
  ASSERT_TRUE(testing::eventually([&] { return busyCount() >= before + 2; }));
  ServiceResponse answer;
  // A short deadline is enough, as the wait above has already given the server time to answer
  // wrongly. It is put back to the long one before the answer is expected.
  extra.pipe().SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  Status early = ReadMessage(extra.pipe(), answer);
  ASSERT_FALSE(early.ok()) << "the 33rd client was served while 32 were";
  EXPECT_TRUE(early.error().is(ErrorKind::Timeout)) << "it waits rather than being turned away: " << early.error().text();

  // Once a client leaves, the waiting one is served.
  clients.pop_back();
  extra.pipe().SetReadDeadline(std::chrono::steady_clock::now() + kPatience);
  ASSERT_TRUE(ReadMessage(extra.pipe(), answer).ok());
  EXPECT_EQ(answer.requestId, "extra");
}

TEST_F(PipeServerTest, ABurstOfClientsIsServedInTurnWhileTheSocketStaysInPlace) {
  // The first 32 commands are held until 32 run at once, so every instance is taken and the
  // rest of the burst has to wait for a free one.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  handler_ = [&](std::stop_token, const ServiceRequest& r) {
    {
      std::unique_lock lock(mu);
      // The count only goes up, so once 32 handlers have met, the condition stays true and the
      // remaining 168 requests pass without waiting.
      if (++inside == static_cast<int>(platform::kServicePipeMaxInstances)) cv.notify_all();
      cv.wait(lock, [&] { return inside >= static_cast<int>(platform::kServicePipeMaxInstances); });
    }
    ServiceResponse a;
    a.requestId = r.requestId;
    a.success = true;
    return a;
  };
  start();
  const std::string socketPath = pipeDir_.file(std::string(ServicePipeName));
  auto present = [&] {
    std::error_code ec;
    // The status of the entry itself is asked for, without following a link, and the error code
    // keeps a missing file from throwing.
    return std::filesystem::exists(std::filesystem::symlink_status(socketPath, ec));
  };
  // The watcher may start only when the socket is there, or the time before the server has created
  // it would count as missing.
  ASSERT_TRUE(testing::eventually(present));

  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::jthread watcher([&] {
    while (!done) {
      if (!present()) ++missing;
      std::this_thread::yield();
    }
  });

  constexpr int kClients = 200;
  // One slot per client, so the threads never write to the same string and need no lock. The slots
  // are read after all clients have been joined.
  std::vector<std::string> failures(kClients);
  {
    // Leaving this scope joins every client thread, so the burst is over before the watcher is
    // told to finish.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        // Three times the usual patience, 30 s, because late clients have to wait for earlier ones
        // to be served.
        auto c = ServicePipeClient::connect(3 * kPatience);
        if (!c) {
          failures[i] = "connect: " + c.error().text();
          return;
        }
        c->setTimeout(3 * kPatience);
        auto answer = c->roundTrip(request("burst" + std::to_string(i)));
        if (!answer) {
          failures[i] = "answer: " + answer.error().text();
        } else if (answer->requestId != "burst" + std::to_string(i)) {
          failures[i] = "wrong answer: " + answer->requestId;
        }
      });
    }
  }
  done = true;
  watcher.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], "") << "client " << i;
  EXPECT_EQ(missing.load(), 0) << "the socket file vanished while the server ran";
  // Exactly 200 calls: no request was lost, and none ran twice.
  EXPECT_EQ(calls_.load(), kClients) << logs();
}

TEST_F(PipeServerTest, StopClosesClientsWaitsForRunningCommandsAndLogsNothing) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  handler_ = [&](std::stop_token, const ServiceRequest& r) {
    // A promise can be set only once, so this handler is good for a single request. The idle
    // client therefore sends none.
    entered.set_value();
    released.wait();
    ServiceResponse a;
    a.requestId = r.requestId;
    return a;
  };
  start();
  auto idle = open();
  auto busy = open();
  ASSERT_TRUE(WriteMessage(busy.pipe(), request("slow")).ok());
  // Stopping must begin while the command is running. Without this wait the server could stop
  // before it had read the request.
  entered.get_future().wait();

  // stop() blocks in the join until the handler returns, so it runs on another thread while this
  // one watches.
  auto runReturned = std::async(std::launch::async, [&] { stop(); });
  uint8_t b;
  // The idle client is let go at once, although the other client's command is still held.
  EXPECT_TRUE(idle.pipe().read({&b, 1}).error().is(ErrorKind::EndOfStream));
  EXPECT_EQ(runReturned.wait_for(300ms), std::future_status::timeout) << "Run must wait for the running command";
  release.set_value();
  runReturned.get();
  auto lost = busy.pipe().read({&b, 1});
  EXPECT_TRUE(lost.error().is(ErrorKind::EndOfStream)) << "the answer of a stopped server is lost";
  EXPECT_EQ(logs().find("[WARN]"), std::string::npos) << logs();
  // The socket file is removed by the time Run has returned.
  EXPECT_FALSE(std::filesystem::exists(pipeDir_.file(std::string(ServicePipeName))));
}

TEST_F(PipeServerTest, AFailureInAClientTaskIsLoggedAndTheServerGoesOn) {
  handler_ = [](std::stop_token, const ServiceRequest& r) -> ServiceResponse {
    // Only the request with this id throws, so the same handler can serve the next client
    // normally.
    if (r.requestId == "boom") throw std::runtime_error("boom");
    ServiceResponse a;
    a.success = true;
    return a;
  };
  start();
  auto failing = open();
  // The failed task sends no answer, so the round trip ends in an error.
  EXPECT_FALSE(failing.roundTrip(request("boom")).ok());
  EXPECT_TRUE(logged("[ERROR] 处理管道客户端时发生未处理异常: boom\n"));
  // A new connection is opened to show that the failure cost only the client that caused it.
  auto next = open();
  EXPECT_TRUE(next.roundTrip(request("fine")).ok());
}

TEST(SleepCtx, EndsEarlyOnlyWhenTheTokenFires) {
  std::stop_source source;
  EXPECT_TRUE(ServicePipeServer::sleepCtx(source.get_token(), 20ms));
  source.request_stop();
  auto started = std::chrono::steady_clock::now();
  // The token has already fired, so the 60 s sleep must return false almost at once. The limit of
  // 10 s leaves room for a slow machine.
  EXPECT_FALSE(ServicePipeServer::sleepCtx(source.get_token(), 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace zundra
