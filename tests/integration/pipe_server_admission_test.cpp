// The pipe server against a client that really runs as another user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "service/pipe_server.h"
#include "support/child_run.h"
#include "support/pipe_dir.h"
#include "support/temp_dir.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;

TEST(PipeServerAdmission, AnotherUsersClientIsRefusedUnansweredAndLogged) {
  if (::geteuid() != 0 || testing::nobodyUid() < 0) GTEST_SKIP() << "needs root and a \"nobody\" user";
  testing::TempPipeDir pipeDir;
  testing::TempDir logDir;
  auto logger = std::make_shared<FileLogger>([&] { return logDir.str(); }, &LocalTime::now);
  int calls = 0;
  ServicePipeServer server(logger, [&](std::stop_token, const ServiceRequest& r) {
    ++calls;
    ServiceResponse a;
    a.requestId = r.requestId;
    a.success = true;
    return a;
  });
  std::jthread runner([&](std::stop_token stop) { server.Run(stop); });

  const std::string request = R"({"version":1,"requestId":"x","command":0})";
  const std::string pipe(ServicePipeName);
  // Wait until the server listens: the superuser is admitted and answered.
  testing::ChildOutcome own;
  for (int i = 0; i < 200 && own.exitCode != 0; ++i) {
    own = testing::runChild({ZUNDRA_PIPE_PEER, "request", pipe, request});
    if (own.exitCode != 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(own.exitCode, 0) << own.output;
  EXPECT_NE(own.output.find(R"("success":true)"), std::string::npos) << own.output;

  auto foreign = testing::runChild({ZUNDRA_PIPE_PEER, "request", pipe, request}, testing::nobodyUid());
  EXPECT_EQ(foreign.exitCode, 1) << "closed without an answer: " << foreign.output;
  runner.request_stop();
  runner.join();
  EXPECT_EQ(calls, 1);
  std::string log;
  for (const auto& f : std::filesystem::directory_iterator(logDir.path())) log += testing::readFile(f.path().string());
  EXPECT_NE(log.find("[WARN] 拒绝了一个无权限的管道客户端。\n客户端不具备管理员权限，已拒绝。\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace zundra
