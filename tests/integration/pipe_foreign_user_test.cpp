// The pipe's admission against a client or server that really runs as another user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/pipe.h"
#include "support/child_process.h"
#include "support/pipe_dir.h"

namespace zundra::platform {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

constexpr const char* kPeer = ZUNDRA_PIPE_PEER;

class PipeForeignUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || testing::nobodyUid() < 0) GTEST_SKIP() << "needs root and a \"nobody\" user";
  }
  // Writable by everyone, so a server running as nobody can create its socket.
  testing::TempPipeDir dir_{std::filesystem::perms(01777)};
};

TEST_F(PipeForeignUserTest, ServicePipeRefusesAnotherUsersClientAndAdmitsItsOwn) {
  struct Case {
    const char* name;
    int uid;
    bool admitted;
  };
  const Case cases[] = {{"nobody", testing::nobodyUid(), false}, {"same user", -1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = CreateServicePipe("svc");
    ASSERT_TRUE(server.ok());
    auto client = ChildProcess::start(kPeer, {"read", "svc"}, {}, c.uid);
    ASSERT_TRUE(client);
    ASSERT_TRUE((*server)->WaitForConnection().ok());
    Status s = (*server)->ImpersonateAndCheckAdmin();
    EXPECT_EQ(s.ok(), c.admitted);
    if (!c.admitted) {
      EXPECT_EQ(s.error().text(), kPipeNotAdminText);
    }
    ASSERT_TRUE((*server)->Close().ok());
    EXPECT_EQ(client->wait(), 1) << "the client sees the end";
  }
}

TEST_F(PipeForeignUserTest, ControlPipeCannotBeOpenedByAnotherUser) {
  auto server = CreateControlPipe("ctl");
  ASSERT_TRUE(server.ok());
  auto client = ChildProcess::start(kPeer, {"read", "ctl"}, {}, testing::nobodyUid());
  ASSERT_TRUE(client);
  std::string said = client->readLine().value_or("");
  EXPECT_EQ(client->wait(), 2) << said;
  EXPECT_NE(said.find("permission denied"), std::string::npos) << said;
}

TEST_F(PipeForeignUserTest, ControlPipeDropsPeersOfAnotherUserAndWaitsForItsOwn) {
  const int nobody = testing::nobodyUid();
  auto server = ChildProcess::start(kPeer, {"control-server", "ctl"}, {}, nobody);
  ASSERT_TRUE(server);
  ASSERT_EQ(server->readLine(), "ready");

  // The superuser may open the file, but it is not the pipe owner's user: dropped unserved.
  auto intruder = ConnectPipe("ctl");
  ASSERT_TRUE(intruder.ok()) << intruder.error().text();
  uint8_t b;
  (*intruder)->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  EXPECT_TRUE((*intruder)->read({&b, 1}).error().is(ErrorKind::EndOfStream));

  auto owner = ChildProcess::start(kPeer, {"read", "ctl"}, {}, nobody);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->readLine(), "hello");
  EXPECT_EQ(owner->wait(), 0);
  EXPECT_EQ(server->wait(), 0);
}

}  // namespace
}  // namespace zundra::platform
