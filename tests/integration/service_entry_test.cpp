// The service program as users and service managers run it: the real binary as a child
// process, each run with data and socket folders of its own.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "client/service_pipe_client.h"
#include "support/child_program.h"
#include "support/log_reader.h"
#include "support/open_file_limit.h"
#include "support/temp_dir.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;
using testing::ChildProgram;
using testing::TempDir;

// Runs the service binary as a child process in console or service mode and checks how it starts,
// what ends it and with which exit code. A console run is known to be up when kBanner appears in
// its output, a service run when READY=1 reaches a NotifySocket. The tests wait for that sign
// before they send a signal or connect a client. Programs started within one test share its
// folders through environment(), so the lock against a second copy and the log carry over from one
// run to the next.
constexpr const char* kBanner = "ZUNDRA2 服务控制台模式正在运行。按 Ctrl+C 退出。";
// An upper bound for waits that are expected to succeed. Where a program is expected to keep
// running, the tests use 1500ms, since that wait passes in full.
constexpr auto kGenerous = 20s;

// GoogleTest builds a new fixture for each test, so two tests never share a data or pipe folder.
class ServiceEntryTest : public ::testing::Test {
 protected:
  // The environment of one run: private folders, no service-manager variables inherited.
  std::map<std::string, std::optional<std::string>> environment(
      std::map<std::string, std::optional<std::string>> extra = {}) const {
    std::map<std::string, std::optional<std::string>> env{
        {"ZUNDRA2_DATA_DIR", data_.str()},
        {"ZUNDRA2_PIPE_DIR", pipes_.str()},
        {"ZUNDRA_NO_IPV6_TOGGLE", "1"},
        {"INVOCATION_ID", std::nullopt},
        {"NOTIFY_SOCKET", std::nullopt},
        {"ZUNDRA2_PARENT_PID", std::nullopt},
    };
    // Entries from the caller are applied last and win over the defaults. A test can in this way
    // replace the pipe folder or give back a variable that is unset above.
    for (auto& [name, value] : extra) env[name] = value;
    return env;
  }

  std::string logText() const { return testing::readServiceLog(data_.str()); }

  TempDir data_;
  TempDir pipes_;
};

// A datagram socket standing in for the service manager's notification socket.
class NotifySocket {
 public:
  // A constructor cannot report a failed assertion to the test, so the result of the bind is kept
  // for bound(). If the socket could not be made, the bind fails as well, and one check covers
  // both.
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and at most size - 1 bytes are copied, so the path ends in a zero
    // byte.
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  // Closing the descriptor leaves the socket file on disk. Whoever wants to bind the same path
  // again has to remove the file first.
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // Collects notifications until one contains `line` or `limit` passes.
  bool waitFor(const std::string& line, std::chrono::milliseconds limit) {
    // The deadline is fixed once, so unrelated notifications cannot stretch the wait; each round
    // polls only for the time left.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Everything received so far is searched before waiting. A line that arrived during an earlier
    // call therefore counts at once.
    while (received_.find(line) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // A timeout and a failed poll both end the wait with false.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[512];
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      // Each datagram is closed with a line break, so the end of one and the start of the next
      // cannot join into a false match.
      if (n > 0) received_.append(buffer, static_cast<size_t>(n)).push_back('\n');
    }
    return true;
  }
  const std::string& received() const { return received_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::string received_;
};

TEST_F(ServiceEntryTest, ConsoleRunsUntilInterruptAndASecondCopyLeavesSilently) {
  ChildProgram first(ZUNDRA_SERVICE_BINARY, {}, environment());
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(first.waitForOutput(kBanner, kGenerous)) << first.allStderr();

  // The second copy starts after the first one's banner, when the first already holds the lock.
  // Leaving with code 0 and no output is the expected result, not an error.
  ChildProgram second(ZUNDRA_SERVICE_BINARY, {}, environment());
  ASSERT_EQ(second.waitExit(kGenerous), 0);
  EXPECT_EQ(second.allStdout(), "");
  EXPECT_EQ(second.allStderr(), "");

  first.signal(SIGINT);
  ASSERT_EQ(first.waitExit(kGenerous), 0);
  EXPECT_EQ(first.allStderr(), "");
  // The log is read after the exit, so that the closing line has been written.
  const std::string log = logText();
  EXPECT_NE(log.find("ZUNDRA2 服务正在启动。"), std::string::npos) << log;
  EXPECT_NE(log.find("ZUNDRA2 服务已停止。"), std::string::npos) << log;

  // The lock went with the first copy: a new one runs, and SIGTERM ends it the same way.
  ChildProgram third(ZUNDRA_SERVICE_BINARY, {}, environment());
  ASSERT_TRUE(third.waitForOutput(kBanner, kGenerous)) << third.allStderr();
  third.signal(SIGTERM);
  EXPECT_EQ(third.waitExit(kGenerous), 0);
}

// Pipe clients and the proxy host's channel hold descriptors: the service raises its soft limit
// to the hard one.
TEST_F(ServiceEntryTest, RaisesItsDescriptorLimit) {
  // The program has to be started inside the block below but outlive it, so it is constructed in
  // place in an optional.
  std::optional<ChildProgram> console;
  uint64_t hard = 0;
  {
    // A child inherits the limits in force when it is started. The soft limit is lowered just for
    // that moment, which gives the service something to raise.
    testing::LoweredOpenFileLimit lowered(256);
    hard = lowered.hard();
    console.emplace(ZUNDRA_SERVICE_BINARY, std::vector<std::string>{}, environment());
  }
  ASSERT_TRUE(console->waitForOutput(kBanner, kGenerous)) << console->allStderr();
  // Both values must equal the hard limit; a service that left its soft limit alone would show
  // 256.
  EXPECT_EQ(testing::openFileLimits(console->pid()), std::make_pair(hard, hard));
  console->signal(SIGINT);
  EXPECT_EQ(console->waitExit(kGenerous), 0);
}

TEST_F(ServiceEntryTest, ServiceModeByArgumentInAnyCaseOrByTheServiceManager) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::optional<std::string>> extra;
  };
  const Case cases[] = {
      {"capitals", {"--SERVICE"}, {}},
      {"started by the manager", {}, {{"INVOCATION_ID", "0123456789abcdef0123456789abcdef"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case binds the same path anew. The file is therefore unlinked at the end of the loop,
    // as the next bind would fail on an existing one.
    NotifySocket notify(pipes_.file("notify.sock"));
    ASSERT_TRUE(notify.bound());
    auto extra = c.extra;
    extra["NOTIFY_SOCKET"] = notify.path();
    ChildProgram service(ZUNDRA_SERVICE_BINARY, c.arguments, environment(extra));
    // Signals are sent only after READY=1. Earlier, the service might not have set up its
    // handling, and the default action of either signal would end it.
    ASSERT_TRUE(notify.waitFor("READY=1", kGenerous)) << notify.received() << service.allStderr();

    // Stop comes as SIGTERM; SIGHUP is a request the service ignores.
    service.signal(SIGHUP);
    // If SIGHUP had ended the process by its default action, neither STOPPING=1 nor exit code 0
    // would follow.
    service.signal(SIGTERM);
    EXPECT_TRUE(notify.waitFor("STOPPING=1", kGenerous)) << notify.received();
    EXPECT_EQ(service.waitExit(kGenerous), 0);
    EXPECT_EQ(service.allStdout().find(kBanner), std::string::npos);
    EXPECT_EQ(service.allStderr(), "");
    ::unlink(notify.path().c_str());
  }
}

TEST_F(ServiceEntryTest, WithoutTheLockTheProgramSaysSoAndRunsOn) {
  // A regular file where the socket directory should be: the lock cannot be taken.
  const std::string notADirectory = data_.file("pipes-file");
  testing::writeFile(notADirectory, "x");
  ChildProgram console(ZUNDRA_SERVICE_BINARY, {}, environment({{"ZUNDRA2_PIPE_DIR", notADirectory}}));
  ASSERT_TRUE(console.waitForOutput(kBanner, kGenerous)) << console.allStderr();
  console.signal(SIGINT);
  EXPECT_EQ(console.waitExit(kGenerous), 0);
  const std::string errors = console.allStderr();
  // rfind from position 0 can match only at the very start. Together with the single line break
  // counted below, this makes the message the whole error output.
  EXPECT_EQ(errors.rfind("单实例检查失败: ", 0), 0u) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

TEST_F(ServiceEntryTest, APipeDirectoryOthersCouldWriteToEndsTheStartWithAnError) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  const std::string real = data_.file("real-pipes");
  // The target of the link is a proper private folder, so the refusal in that case comes from the
  // link itself.
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  struct Case {
    const char* name;
    const char* dir;
    std::function<void(const std::string&)> make;
    std::string reason;
  };
  const Case cases[] = {
      {"another user's", "foreign",
       [](const std::string& d) {
         // Mode 0755 gives others no write access, which leaves the foreign owner as the one
         // reason to refuse.
         ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
         ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
       },
       "它属于用户 65534，而本程序以用户 0 运行"},
      {"symbolic link", "link", [&](const std::string& d) { ASSERT_EQ(::symlink(real.c_str(), d.c_str()), 0); },
       "它是符号链接"},
      {"writable by everyone", "open",
       [](const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
         // mkdir applies the umask to its mode, so chmod sets the exact 0777 that the expected
         // message quotes.
         ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
       },
       "同组或其他用户可以写入（权限 0777）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = data_.file(c.dir);
    c.make(dir);
    // Both modes must refuse in the same way: exit code 1, one line of error output and an entry
    // in the log.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"--service"}}) {
      ChildProgram service(ZUNDRA_SERVICE_BINARY, arguments, environment({{"ZUNDRA2_PIPE_DIR", dir}}));
      EXPECT_EQ(service.waitExit(kGenerous), 1);
      const std::string refusal = "管道目录 " + dir + " 不可用: " + c.reason;
      EXPECT_EQ(service.allStderr(), "服务无法启动: " + refusal + "\n");
      EXPECT_EQ(service.allStdout().find(kBanner), std::string::npos);
      // The log lives in the data folder, so it can be written although the pipe folder is
      // refused.
      EXPECT_NE(logText().find("[ERROR] 服务无法启动。\n" + refusal), std::string::npos) << logText();
    }
    std::error_code ec;
    // is_empty returns false on an error, so a folder that has vanished fails the check too.
    EXPECT_TRUE(std::filesystem::is_empty(real, ec)) << "nothing is made in a refused directory";
  }
}

TEST_F(ServiceEntryTest, TheShutdownCommandEndsTheConsoleButIsRefusedToAService) {
  testing::ScopedEnv clientPipes;
  // The client runs inside the test process and not in the child, so the pipe folder has to be set
  // in this process's environment as well.
  clientPipes.set("ZUNDRA2_PIPE_DIR", pipes_.str());
  ChildProgram console(ZUNDRA_SERVICE_BINARY, {}, environment());
  ASSERT_TRUE(console.waitForOutput(kBanner, kGenerous)) << console.allStderr();
  {
    // The client lives in a block of its own, so its connection is closed before the test waits
    // for the program to exit.
    auto client = ServicePipeClient::connect(kGenerous);
    ASSERT_TRUE(client.ok()) << client.error().text();
    auto answer = client->Shutdown();
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_TRUE(answer->success);
    EXPECT_EQ(answer->message, "服务正在退出。");
  }
  EXPECT_EQ(console.waitExit(kGenerous), 0);
  EXPECT_NE(logText().find("[INFO] 收到界面的优雅退出请求。"), std::string::npos);

  NotifySocket notify(pipes_.file("notify.sock"));
  ChildProgram service(ZUNDRA_SERVICE_BINARY, {"--service"}, environment({{"NOTIFY_SOCKET", notify.path()}}));
  ASSERT_TRUE(notify.waitFor("READY=1", kGenerous)) << service.allStderr();
  {
    auto client = ServicePipeClient::connect(kGenerous);
    ASSERT_TRUE(client.ok()) << client.error().text();
    auto answer = client->Shutdown();
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_FALSE(answer->success);
    EXPECT_EQ(answer->errorCode, "SHUTDOWN_NOT_ALLOWED");
    EXPECT_EQ(answer->message, "系统服务模式下不接受界面关闭请求。");
  }
  // No value means the program was still running after 1500 ms, so the refused request really had
  // no effect. SIGTERM then ends it.
  EXPECT_EQ(service.waitExit(1500ms), std::nullopt);
  service.signal(SIGTERM);
  EXPECT_EQ(service.waitExit(kGenerous), 0);
}

TEST_F(ServiceEntryTest, ParentWatchStartsOnlyForAPositiveIdAndEndsTheConsoleWithItsParent) {
  // Invalid values start no watch: the program keeps running until interrupted.
  for (const char* value : {"0", "-5", "abc"}) {
    SCOPED_TRACE(value);
    ChildProgram service(ZUNDRA_SERVICE_BINARY, {}, environment({{"ZUNDRA2_PARENT_PID", value}}));
    ASSERT_TRUE(service.waitForOutput(kBanner, kGenerous)) << service.allStderr();
    // The program must still be running after the wait. Had "0", "-5" or "abc" been taken as a
    // parent to watch, it would have left by itself.
    EXPECT_EQ(service.waitExit(1500ms), std::nullopt);
    service.signal(SIGINT);
    EXPECT_EQ(service.waitExit(kGenerous), 0);
  }

  // A parent that has already ended ends the program at once, without any key.
  ChildProgram parent(ZUNDRA_EXIT_AT_ONCE, {}, {});
  // Waiting collects the ended process, so its id no longer belongs to a running parent when the
  // service looks for it.
  ASSERT_EQ(parent.waitExit(kGenerous), 0);
  // The id is wrapped in spaces, which must be trimmed for it to count as a positive number.
  ChildProgram service(ZUNDRA_SERVICE_BINARY, {},
                       environment({{"ZUNDRA2_PARENT_PID", " " + std::to_string(parent.pid()) + " "}}));
  // No signal is sent here, so the exit has to come from the parent watch, and code 0 shows an
  // ordinary stop.
  EXPECT_EQ(service.waitExit(kGenerous), 0);
  EXPECT_NE(logText().find("ZUNDRA2 服务已停止。"), std::string::npos);
}

}  // namespace
}  // namespace zundra
