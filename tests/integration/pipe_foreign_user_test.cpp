// The pipe's admission against a client or server that really runs as another user.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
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
  // The superuser's, open to everyone for reading: nobody's clients reach the sockets.
  testing::TempPipeDir dir_;
};

// Nobody's own directory, so a server running as nobody can create its socket there.
class PipeForeignServerTest : public PipeForeignUserTest {
 protected:
  void SetUp() override {
    PipeForeignUserTest::SetUp();
    if (!IsSkipped()) nobodysDir_.emplace(std::filesystem::perms(0755), testing::nobodyUid());
  }
  std::optional<testing::TempPipeDir> nobodysDir_;
};

// A plain connection to the socket file, as any process of the superuser could make.
int rawConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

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

TEST_F(PipeForeignServerTest, ControlPipeDropsPeersOfAnotherUserAndWaitsForItsOwn) {
  const int nobody = testing::nobodyUid();
  auto server = ChildProcess::start(kPeer, {"control-server", "ctl"}, {}, nobody);
  ASSERT_TRUE(server);
  ASSERT_EQ(server->readLine(), "ready");

  // The superuser may open the file, but it is not the pipe owner's user: dropped unserved.
  int intruder = rawConnect(nobodysDir_->file("ctl"));
  ASSERT_GE(intruder, 0) << std::strerror(errno);
  pollfd p{intruder, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  char b;
  EXPECT_EQ(::read(intruder, &b, 1), 0) << "the intruder is closed unserved";
  ::close(intruder);

  auto owner = ChildProcess::start(kPeer, {"read", "ctl"}, {}, nobody);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->readLine(), "hello");
  EXPECT_EQ(owner->wait(), 0);
  EXPECT_EQ(server->wait(), 0);
}

}  // namespace
}  // namespace zundra::platform
