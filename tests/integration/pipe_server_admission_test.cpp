// The pipe server against a client that really runs as another user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "service/pipe_server.h"
#include "support/child_process.h"
#include "support/pipe_dir.h"
#include "support/temp_dir.h"
#include "common/local_clock.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;

// Runs the pipe server on its own thread and sends it the same request from a child process, first
// as the superuser and then as nobody. The first must be answered; the second must be closed
// without reaching the handler and leave a warning in the log.
TEST(PipeServerAdmission, AnotherUsersClientIsRefusedUnansweredAndLogged) {
  if (::geteuid() != 0 || testing::nobodyUid() < 0) GTEST_SKIP() << "needs root and a \"nobody\" user";
  testing::TempPipeDir pipeDir;
  testing::TempDir logDir;
  auto logger = std::make_shared<FileLogger>([&] { return logDir.str(); }, &localNow);
  int calls = 0;
  ServicePipeServer server(logger, [&](std::stop_token, const ServiceRequest& r) {
    ++calls;
    ServiceResponse a;
    a.requestId = r.requestId;
    a.success = true;
    return a;
  });
  // Declared after the server, so that leaving early on a failed assertion stops and joins the
  // thread before the server is destroyed.
  std::jthread runner([&](std::stop_token stop) { server.Run(stop); });

  const std::string request = R"({"version":1,"requestId":"x","command":0})";
  const std::string pipe(ServicePipeName);
  // Runs the peer as `uid`; its exit code and the answer it printed.
  auto ask = [&](int uid) {
    auto peer = testing::ChildProcess::start(ZUNDRA_PIPE_PEER, {"request", pipe, request}, {}, uid);
    if (!peer) return std::make_pair(-1, std::string());
    std::string said = peer->readLine().value_or("");
    return std::make_pair(peer->wait(), said);
  };
  // Wait until the server listens: the superuser is admitted and answered.
  auto own = ask(-1);
  // Retries for at least 10 s, 200 pauses of 50 ms, until the server's pipe exists.
  for (int i = 0; i < 200 && own.first != 0; ++i) {
    std::this_thread::sleep_for(50ms);
    own = ask(-1);
  }
  ASSERT_EQ(own.first, 0) << own.second;
  EXPECT_NE(own.second.find(R"("success":true)"), std::string::npos) << own.second;

  auto foreign = ask(testing::nobodyUid());
  // Code 1 means the pipe was opened and then closed; a failed open would give 2.
  EXPECT_EQ(foreign.first, 1) << "closed without an answer: " << foreign.second;
  runner.request_stop();
  runner.join();
  // Read only after the join, since the handler counts on the server's thread. The one call is the
  // superuser's.
  EXPECT_EQ(calls, 1);
  std::string log;
  for (const auto& f : std::filesystem::directory_iterator(logDir.path())) log += testing::readFile(f.path().string());
  EXPECT_NE(log.find("[WARN] 拒绝了一个无权限的管道客户端。\n客户端不具备管理员权限，已拒绝。\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace zundra
