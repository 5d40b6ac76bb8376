// The supervisor against real child programs over the real control pipe: a scripted stand-in
// for each way a proxy host can behave, and the real proxy host.

#include "service/proxy_host_supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "support/log_reader.h"
#include "support/temp_dir.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;
using testing::countOccurrences;
using testing::ScopedEnv;
using testing::TempDir;

// True while the process exists and has not ended (a zombie counts as ended).
bool processAlive(int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

ProxyHostRequest request(ProxyHostCommand command) {
  ProxyHostRequest r;
  r.command = command;
  return r;
}

class SupervisorTest : public ::testing::Test {
 protected:
  explicit SupervisorTest(std::string program = ZUNDRA_FAKE_PROXY_HOST) {
    env_.set("ZUNDRA2_DATA_DIR", data_.str())
        .set("ZUNDRA2_PIPE_DIR", pipes_.str())
        .set("ZUNDRA_NO_IPV6_TOGGLE", "1")
        .set("ZUNDRA2_CONTROL_PIPE", "inherited-name-must-lose")
        .set("ZUNDRA2_PROXY_HOST", program);
  }

  void TearDown() override {
    // Whatever a test left running goes with it.
    if (supervisor_) (void)supervisor_->Stop(std::stop_token());
  }

  void useMode(const std::string& mode) { env_.set("FAKE_PROXY_HOST_MODE", mode); }
  std::string log() const { return testing::readServiceLog(data_.str()); }
  // The pid from the INFO line of the most recent successful start.
  int64_t startedPid() const {
    static const std::regex started("代理宿主已启动，PID=(\\d+)，驱动=(true|false)。");
    const std::string text = log();
    int64_t pid = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), started), end; it != end; ++it) pid = std::stoll((*it)[1]);
    return pid;
  }

  TempDir data_;
  TempDir pipes_;
  ScopedEnv env_;
  std::shared_ptr<FileLogger> logger_ = std::make_shared<FileLogger>();
  std::shared_ptr<ProxyHostSupervisor> supervisor_ = ProxyHostSupervisor::Create(logger_);
};

TEST_F(SupervisorTest, StartsOnceExchangesAndStopsWithAHandshake) {
  useMode("normal");
  std::atomic<int> crashes{0};
  supervisor_->SetCrashHandler([&] { ++crashes; });
  EXPECT_FALSE(supervisor_->IsHealthy());
  ASSERT_TRUE(supervisor_->Start(std::stop_token()).ok());
  EXPECT_TRUE(supervisor_->IsHealthy());
  EXPECT_TRUE(supervisor_->DriverReady());
  EXPECT_FALSE(supervisor_->IsStarting());
  const int64_t pid = startedPid();
  ASSERT_GT(pid, 0) << log();

  // The child runs in its own folder, with the fresh pipe name winning over an inherited one.
  const std::string folder = std::filesystem::path(ZUNDRA_FAKE_PROXY_HOST).parent_path().string();
  ASSERT_TRUE(eventually([&] { return log().find("原生输出: pipe=") != std::string::npos; })) << log();
  EXPECT_NE(log().find("ProxyHost[" + std::to_string(pid) + "] 原生输出: cwd=" + folder), std::string::npos) << log();
  EXPECT_TRUE(std::regex_search(log(), std::regex("原生输出: pipe=ZUNDRA2\\.ProxyHost\\.[0-9a-f]{32}\n"))) << log();

  // A second start while connected starts nothing.
  ASSERT_TRUE(supervisor_->Start(std::stop_token()).ok());
  EXPECT_EQ(countOccurrences(log(), "代理宿主已启动"), 1u);

  auto health = supervisor_->sendWithTimeout(std::stop_token(), kProxyHostExchangeTimeout, request(ProxyHostCommand::Health));
  ASSERT_TRUE(health.ok()) << health.error().text();
  EXPECT_TRUE(health->success);
  EXPECT_EQ(health->version, 1);

  // The child ends inside the grace period: no ERROR, no crash handler, no WARN.
  ASSERT_TRUE(supervisor_->Stop(std::stop_token()).ok());
  EXPECT_FALSE(supervisor_->IsHealthy());
  EXPECT_TRUE(eventually([&] { return !processAlive(pid); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(crashes.load(), 0);
  EXPECT_EQ(log().find("[ERROR]"), std::string::npos) << log();
  EXPECT_EQ(log().find("[WARN]"), std::string::npos) << log();
}

// The value of `name` in a running process's environment.
std::string environmentOf(int64_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string found;
  for (std::string entry; std::getline(in, entry, '\0');)
    if (entry.starts_with(name + "=")) found = entry.substr(name.size() + 1);
  return found;
}

// The child runs in its own folder: the data directory reaches it absolute, so the marker and
// the event log land where the service looks.
TEST_F(SupervisorTest, ChildGetsTheAbsoluteDataDirectory) {
  useMode("normal");
  const std::string relative = std::filesystem::relative(data_.path(), std::filesystem::current_path()).string();
  ASSERT_NE(relative.front(), '/');
  for (const std::string& given : {data_.str(), relative}) {
    SCOPED_TRACE(given);
    env_.set("ZUNDRA2_DATA_DIR", given);
    ASSERT_TRUE(supervisor_->Start(std::stop_token()).ok());
    EXPECT_EQ(environmentOf(startedPid(), "ZUNDRA2_DATA_DIR"), data_.str());
    EXPECT_TRUE(supervisor_->Stop(std::stop_token()).ok());
  }
}

TEST_F(SupervisorTest, AChildThatExitsBeforeConnectingFailsTheStartWithItsLastErrorLines) {
  useMode("stderr-exit");
  Status started = supervisor_->Start(std::stop_token());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text(),
            "等待代理宿主连接失败: 代理宿主进程启动后立即退出。（代理宿主输出: line 2 | line 3 | line 4 | line 5 | line 6）");
  EXPECT_FALSE(supervisor_->IsHealthy());
  EXPECT_FALSE(supervisor_->IsStarting());
  const std::string text = log();
  for (int i = 1; i <= 6; ++i) {
    EXPECT_TRUE(std::regex_search(text, std::regex("\\[WARN\\] ProxyHost\\[\\d+\\]: line " + std::to_string(i) + "\n")))
        << text;
  }
}

TEST_F(SupervisorTest, AnOverlongOutputLineIsReadPastSoTheChildNeverBlocks) {
  useMode("long-line");
  ASSERT_TRUE(supervisor_->Start(std::stop_token()).ok()) << log();
  const int64_t pid = startedPid();
  ASSERT_TRUE(eventually([&] { return log().find("]: after\n") != std::string::npos; })) << log().size();
  EXPECT_NE(log().find("[WARN] ProxyHost[" + std::to_string(pid) + "]: after\n"), std::string::npos);
  EXPECT_EQ(log().find("xxxxxxxx"), std::string::npos) << "the over-long line was logged";
}

TEST_F(SupervisorTest, AFailedAnswerToStartFailsTheStartAndKillsTheChild) {
  useMode("start-fails");
  Status started = supervisor_->Start(std::stop_token());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text(), "NetFilter 驱动未就绪");
  EXPECT_FALSE(supervisor_->IsHealthy());
  EXPECT_EQ(log().find("代理宿主已启动"), std::string::npos);
  EXPECT_EQ(log().find("[ERROR]"), std::string::npos) << log();
}

TEST_F(SupervisorTest, BrokenExchangesInvalidateTheChannelButLeaveTheChildAlone) {
  struct Case {
    const char* mode;
    std::chrono::milliseconds timeout;
    bool cancel;
    std::string error;
    std::string reason;
  };
  const Case cases[] = {
      {"wrong-id", 10s, false, "代理宿主响应 ID 不匹配。", "响应 ID 不匹配"},
      {"silent", 300ms, false, "代理宿主响应超时。", "响应超时"},
      {"silent", 10s, true, "context canceled", "上下文已取消"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.reason);
    useMode(c.mode);
    ASSERT_TRUE(supervisor_->Start(std::stop_token()).ok()) << log();
    const int64_t pid = startedPid();
    std::stop_source cancel;
    std::jthread canceller;
    if (c.cancel) {
      canceller = std::jthread([&] {
        std::this_thread::sleep_for(200ms);
        cancel.request_stop();
      });
    }
    auto answer = supervisor_->sendWithTimeout(cancel.get_token(), c.timeout, request(ProxyHostCommand::Health));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text(), c.error);
    EXPECT_FALSE(supervisor_->IsHealthy());
    EXPECT_NE(log().find("[WARN] 代理宿主控制通道已失效：" + c.reason + "\n"), std::string::npos) << log();
    EXPECT_TRUE(processAlive(pid));

    // Later exchanges fail at once; Stop has no channel, so it kills without a handshake.
    auto later = supervisor_->sendWithTimeout(std::stop_token(), 10s, request(ProxyHostCommand::Health));
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().text(), "代理宿主未运行。");
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(supervisor_->Stop(std::stop_token()).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_TRUE(eventually([&] { return !processAlive(pid); }));
  }
  EXPECT_EQ(log().find("[ERROR]"), std::string::npos) << log();
}

TEST_F(SupervisorTest, AStartAfterALostChannelReplacesTheStillRunningChild) {
  useMode("silent");
  ASSERT_TRUE(supervisor_->Start(std::stop_token()).ok());
  const int64_t first = startedPid();
  ASSERT_FALSE(supervisor_->sendWithTimeout(std::stop_token(), 200ms, request(ProxyHostCommand::Health)).ok());
  // The old child does not end within 5 s of losing its channel, so it is killed.
  ASSERT_TRUE(supervisor_->Start(std::stop_token()).ok());
  const int64_t second = startedPid();
  EXPECT_NE(first, second);
  EXPECT_TRUE(supervisor_->IsHealthy());
  EXPECT_NE(log().find("[WARN] 旧代理宿主未能优雅退出，将强制结束。\n代理宿主未在宽限期内退出\n"), std::string::npos) << log();
  EXPECT_TRUE(eventually([&] { return !processAlive(first); }));
  EXPECT_EQ(log().find("[ERROR]"), std::string::npos) << log();
  // Lose this channel too, so that the final Stop does not wait for a handshake nobody answers.
  EXPECT_FALSE(supervisor_->sendWithTimeout(std::stop_token(), 200ms, request(ProxyHostCommand::Health)).ok());
}

TEST_F(SupervisorTest, StopKillsAChildThatOutlivesTheGracePeriod) {
  struct Case {
    const char* mode;
    std::string warning;
  };
  const Case cases[] = {
      // Answers Shutdown but stays: the full grace period, then the kill.
      {"ignore-shutdown", ""},
      // The handshake itself fails: a shorter grace period.
      {"wrong-id", "[WARN] 代理宿主未能正常停止，等待其自行退出。\n代理宿主响应 ID 不匹配。\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    useMode(c.mode);
    ASSERT_TRUE(supervisor_->Start(std::stop_token()).ok());
    const int64_t pid = startedPid();
    ASSERT_TRUE(supervisor_->Stop(std::stop_token()).ok());
    EXPECT_TRUE(eventually([&] { return !processAlive(pid); }));
    const std::string text = log();
    if (!c.warning.empty()) {
      EXPECT_NE(text.find(c.warning), std::string::npos) << text;
    }
    EXPECT_NE(text.find("[WARN] 代理宿主未在宽限期内退出，将强制结束（驱动规则可能需要重启网络适配器恢复）。"), std::string::npos)
        << text;
  }
  EXPECT_EQ(log().find("[ERROR]"), std::string::npos) << log();
}

TEST_F(SupervisorTest, AnUnexpectedExitIsLoggedAndRunsTheCrashHandlerOnce) {
  useMode("crash-on-health");
  std::atomic<int> crashes{0};
  supervisor_->SetCrashHandler([&] { ++crashes; });
  ASSERT_TRUE(supervisor_->Start(std::stop_token()).ok());
  auto answer = supervisor_->sendWithTimeout(std::stop_token(), 10s, request(ProxyHostCommand::Health));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text(), "代理宿主已断开: EOF");
  ASSERT_TRUE(eventually([&] { return crashes.load() > 0; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(crashes.load(), 1);
  EXPECT_FALSE(supervisor_->IsHealthy());
  EXPECT_EQ(countOccurrences(log(), "[ERROR] 代理宿主异常退出，退出码=7，错误输出="), 1u) << log();
}

TEST_F(SupervisorTest, StopWithoutAChildAndAMissingProgram) {
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(supervisor_->Stop(std::stop_token()).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);

  const std::string missing = pipes_.file("no-such-host");
  env_.set("ZUNDRA2_PROXY_HOST", missing);
  Status started = supervisor_->Start(std::stop_token());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text(), "找不到代理宿主: " + missing + ": stat " + missing + ": no such file or directory");
  EXPECT_FALSE(supervisor_->IsStarting());
}

}  // namespace
}  // namespace zundra

namespace zundra {
namespace {

// The real proxy host. Its interception is pointed at a cgroup that does not exist (never the
// machine's own), so its driver cannot start, and it says so in its answer to Start.
class RealProxyHostTest : public SupervisorTest {
 protected:
  RealProxyHostTest() : SupervisorTest(ZUNDRA_PROXY_HOST_BINARY) {
    env_.set("ZUNDRA_CGROUP", data_.str() + "/no-cgroup");
  }
};

TEST_F(RealProxyHostTest, ConnectsOverTheControlPipeAndItsStartAnswerDecides) {
  std::atomic<int> crashes{0};
  supervisor_->SetCrashHandler([&] { ++crashes; });
  Status started = supervisor_->Start(std::stop_token());
  ASSERT_FALSE(started.ok());
  // The answer's message is the whole error; a connection failure would carry its own prefix.
  EXPECT_EQ(started.error().text().rfind("等待代理宿主连接失败", 0), std::string::npos) << started.error().text();
  EXPECT_NE(started.error().text().find("驱动"), std::string::npos) << started.error().text();
  EXPECT_FALSE(supervisor_->IsHealthy());
  EXPECT_FALSE(supervisor_->IsStarting());
  EXPECT_FALSE(supervisor_->DriverReady());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(crashes.load(), 0);
  EXPECT_EQ(log().find("[ERROR]"), std::string::npos) << log();
}

}  // namespace
}  // namespace zundra
