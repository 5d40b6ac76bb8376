// zundra2ctl as people run it: the real client program against the real service program over
// its pipe, with the scripted proxy host; node tests inside the probes' private network
// namespace, where 1.1.1.1 is a loopback responder.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/child_program.h"
#include "support/probe_network_env.h"
#include "support/proxy_peers.h"
#include "support/service_run.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ServiceRun;

const auto* const kProbeNetwork = ::testing::AddGlobalTestEnvironment(new testing::ProbeNetworkEnvironment);

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// One run of the client with the test's environment (whose pipe folder is the service's).
Ran ctl(const std::vector<std::string>& args, const std::string& input = "/dev/null") {
  testing::ChildProgram program(ZUNDRA_CTL_BINARY, args, {{"NO_COLOR", "1"}}, input);
  Ran ran;
  ran.out = program.allStdout();
  ran.err = program.allStderr();
  ran.code = program.waitExit(60s).value_or(-1);
  return ran;
}

std::string writeFile(const testing::TempDir& dir, const std::string& name, const std::string& text) {
  std::ofstream(dir.file(name), std::ios::binary) << text;
  return dir.file(name);
}

size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(CtlService, ImportRefusesAFileWithABadLineThenSkipsItAndNeverShowsPasswords) {
  ServiceRun run;
  ASSERT_TRUE(run.connected());
  testing::TempDir files;
  const std::string path = writeFile(files, "nodes.txt",
                                     "# three nodes and a typo\n"
                                     "socks5://alice:hunter2@127.0.0.1:1080\n"
                                     "socks5://127.0.0.1:10x1\n"
                                     "ss://YWVzLTI1Ni1nY206c2VjcmV0LXNz@127.0.0.1:8388#one\n"
                                     "socks5://127.0.0.1:1081\n");

  Ran refused = ctl({"nodes", "import", path});
  EXPECT_EQ(refused.code, 1) << refused.err;
  EXPECT_NE(refused.err.find(path + ":3: bad port"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("nothing saved"), std::string::npos) << refused.err;
  EXPECT_TRUE(run.snapshot().nodes.empty());

  Ran skipped = ctl({"nodes", "import", "--skip-bad", path});
  EXPECT_EQ(skipped.code, 0) << skipped.err;
  EXPECT_NE(skipped.out.find("imported 3 node(s), skipped 1 bad line(s)"), std::string::npos) << skipped.out;
  const std::vector<NodeRecord> saved = run.snapshot().nodes;
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0].password, "hunter2");
  EXPECT_EQ(saved[1].protocol, "shadowsocks");
  EXPECT_EQ(saved[1].password, "secret-ss");

  Ran table = ctl({"nodes", "list"});
  EXPECT_EQ(table.code, 0) << table.err;
  EXPECT_EQ(lines(table.out), 4u) << table.out;
  EXPECT_NE(table.out.find("***"), std::string::npos) << table.out;
  Ran json = ctl({"--json", "nodes", "list"});
  EXPECT_EQ(json.code, 0) << json.err;
  ServiceResponse answer;
  ASSERT_TRUE(decodeJson(json.out, answer).ok()) << json.out;
  ASSERT_TRUE(answer.snapshot);
  EXPECT_EQ(answer.snapshot->nodes.size(), 3u);
  for (const Ran& shown : {table, json}) {
    EXPECT_EQ(shown.out.find("hunter2"), std::string::npos);
    EXPECT_EQ(shown.out.find("secret-ss"), std::string::npos);
  }

  // Standard input as the file; one node more, the list kept.
  const std::string more = writeFile(files, "more.txt", "socks5://127.0.0.1:1082\n");
  Ran piped = ctl({"nodes", "import", "-"}, more);
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(run.snapshot().nodes.size(), 4u);
  Ran removed = ctl({"nodes", "remove", "1", "4"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(run.snapshot().nodes.size(), 2u);
  Ran unknown = ctl({"nodes", "remove", "99"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("no node with id 99"), std::string::npos) << unknown.err;
}

TEST(CtlService, PasswordsComeFromStandardInputNotFromNowhere) {
  ServiceRun run;
  ASSERT_TRUE(run.connected());
  testing::TempDir files;
  Ran noPassword = ctl({"nodes", "add", "--host", "127.0.0.1", "--port", "1080", "--user", "bob"});
  EXPECT_EQ(noPassword.code, 64);
  EXPECT_NE(noPassword.err.find("--password-stdin"), std::string::npos) << noPassword.err;
  EXPECT_EQ(lines(noPassword.err), 1u) << noPassword.err;

  const std::string secret = writeFile(files, "secret", "s3cret word\n");
  Ran added = ctl({"nodes", "add", "--host", "127.0.0.1", "--port", "1080", "--user", "bob", "--password-stdin"}, secret);
  EXPECT_EQ(added.code, 0) << added.err;
  EXPECT_NE(added.out.find("node 1 added"), std::string::npos) << added.out;
  Ran link = ctl({"nodes", "add", "ss://aes-128-gcm:pw@127.0.0.1:8388", "--simulators", "2"});
  EXPECT_EQ(link.code, 0) << link.err;
  const std::vector<NodeRecord> saved = run.snapshot().nodes;
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].username, "bob");
  EXPECT_EQ(saved[0].password, "s3cret word");
  EXPECT_EQ(saved[1].method, "aes-128-gcm");
  EXPECT_EQ(saved[1].simulatorNumbers, "2");
  Ran duplicate = ctl({"nodes", "add", "ss://aes-128-gcm:other@127.0.0.1:8388"});
  EXPECT_EQ(duplicate.code, 1);
  EXPECT_NE(duplicate.err.find("INVALID_NODES"), std::string::npos) << duplicate.err;
}

// Reads what the terminal shows until `text` appears, the program ends or 20 s pass.
bool readScreenUntil(int terminal, std::string& screen, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (text.empty() || screen.find(text) == std::string::npos) {
    pollfd p{terminal, POLLIN, 0};
    if (std::chrono::steady_clock::now() >= deadline || ::poll(&p, 1, 200) < 0) return false;
    if (p.revents == 0) continue;
    char buffer[512];
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n <= 0) return text.empty();  // the program ended and closed the terminal
    screen.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

TEST(CtlService, APasswordTypedOnTheTerminalIsNotShown) {
  ServiceRun run;
  ASSERT_TRUE(run.connected());
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(ZUNDRA_CTL_BINARY, "zundra2ctl", "nodes", "add", "--host", "127.0.0.1", "--port", "1080", "--user", "bob",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string screen;
  EXPECT_TRUE(readScreenUntil(terminal, screen, "Password: ")) << screen;
  ASSERT_EQ(::write(terminal, "typed secret\n", 13), 13);
  const bool ended = readScreenUntil(terminal, screen, "");
  EXPECT_TRUE(ended) << screen;
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(terminal);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
  EXPECT_EQ(screen.find("typed secret"), std::string::npos) << screen;
  EXPECT_NE(screen.find("node 1 added"), std::string::npos) << screen;
  const std::vector<NodeRecord> saved = run.snapshot().nodes;
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].password, "typed secret");
}

TEST(CtlService, SettingsActivationAndInstances) {
  ServiceRun run;
  ASSERT_TRUE(run.connected());
  ASSERT_EQ(ctl({"nodes", "add", "socks5://127.0.0.1:1080"}).code, 0);
  Ran set = ctl({"settings", "set", "windows-per-node", "3"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(run.snapshot().settings.windowsPerNode, 3);
  Ran shown = ctl({"settings", "show"});
  EXPECT_NE(shown.out.find("windows-per-node      3"), std::string::npos) << shown.out;
  Ran badKey = ctl({"settings", "set", "colour", "blue"});
  EXPECT_EQ(badKey.code, 64);
  EXPECT_NE(badKey.err.find("unknown setting"), std::string::npos);

  Ran on = ctl({"activate"});
  EXPECT_EQ(on.code, 0) << on.err;
  EXPECT_FALSE(on.out.empty());
  EXPECT_TRUE(run.snapshot().settings.isActive);
  EXPECT_NE(ctl({"status"}).out.find("proxying:    active"), std::string::npos);

  auto emulator = run.startEmulator();
  ASSERT_NE(emulator, nullptr);
  ASSERT_TRUE(eventually([&] { return run.assignmentOf(emulator->pid()).has_value(); })) << run.log();
  Ran json = ctl({"instances", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  ServiceResponse answer;
  ASSERT_TRUE(decodeJson(json.out, answer).ok()) << json.out;
  ASSERT_TRUE(answer.snapshot);
  ASSERT_EQ(answer.snapshot->assignments.size(), 1u);
  EXPECT_EQ(answer.snapshot->assignments[0].process.processId, emulator->pid());
  Ran table = ctl({"ps"});
  EXPECT_NE(table.out.find(std::to_string(emulator->pid())), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("1 127.0.0.1:1080"), std::string::npos) << table.out;
  Ran watched = ctl({"watch", "--count", "2"});
  EXPECT_EQ(watched.code, 0) << watched.err;
  EXPECT_EQ(std::count(watched.out.begin(), watched.out.end(), '\x1b'), 0) << "no screen control off a terminal";
  EXPECT_NE(watched.out.find("DOWN/S"), std::string::npos) << watched.out;

  Ran off = ctl({"deactivate"});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_FALSE(run.snapshot().settings.isActive);
  EXPECT_NE(ctl({"status"}).out.find("proxying:    inactive"), std::string::npos);
  platform::KillTree(emulator->pid());
}

TEST(CtlService, AStoppedServiceIsReportedWithExitTwo) {
  testing::TempDir nowhere;
  testing::ScopedEnv pipes;
  pipes.set("ZUNDRA2_PIPE_DIR", nowhere.str());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"nodes", "list", "--json"}, {"activate"}}) {
    Ran ran = ctl(args);
    EXPECT_EQ(ran.code, 2) << args[0];
    EXPECT_NE(ran.err.find("the service is not running"), std::string::npos) << ran.err;
    EXPECT_EQ(lines(ran.err), 1u) << ran.err;
    EXPECT_TRUE(ran.out.empty());
  }
}

TEST(CtlService, UsageErrorsAndHelpOnEveryLevel) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"nodes"}, {"frobnicate"}, {"nodes", "test", "x", "--progress", "sometimes"}}) {
    Ran ran = ctl(args);
    EXPECT_EQ(ran.code, 64) << (args.empty() ? "" : args[0]);
    EXPECT_NE(ran.err.find("see --help"), std::string::npos) << ran.err;
  }
  const std::pair<std::vector<std::string>, std::string> helps[] = {
      {{"--help"}, "instances"}, {{"nodes", "--help"}, "import"}, {{"nodes", "import", "--help"}, "--skip-bad"}};
  for (const auto& [args, word] : helps) {
    Ran ran = ctl(args);
    EXPECT_EQ(ran.code, 0);
    EXPECT_NE(ran.out.find(word), std::string::npos) << ran.out;
  }
}

// A TCP port on loopback where nothing listens.
int closedPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof where;
  ::bind(s, reinterpret_cast<sockaddr*>(&where), size);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&where), &size);
  ::close(s);
  return ntohs(where.sin_port);
}

TEST(CtlService, NodeTestsShowProgressAndTheResultsTable) {
  ASSERT_EQ(testing::ProbeNetworkEnvironment::problem(), "") << "the node tests need their private network namespace";
  auto good = testing::ProxyPeers::shared().microsocksWithoutLogin();
  ASSERT_TRUE(good) << good.unavailable;
  ServiceRun run;
  ASSERT_TRUE(run.connected());
  testing::TempDir files;
  std::string list = "socks5://" + good.endpoint.host + ":" + std::to_string(good.endpoint.port) + "\n";
  for (int i = 0; i < 7; ++i) list += "socks5://u" + std::to_string(i) + ":pw@127.0.0.1:" + std::to_string(closedPort()) + "\n";
  ASSERT_EQ(ctl({"nodes", "import", writeFile(files, "nodes.txt", list)}).code, 0);

  Ran tested = ctl({"nodes", "test", "--all", "--progress", "always"});
  EXPECT_EQ(tested.code, 0) << tested.err;
  // Off a terminal each state of the progress line is a line: before, after six, after eight.
  EXPECT_NE(tested.err.find("0/8"), std::string::npos) << tested.err;
  EXPECT_NE(tested.err.find("6/8"), std::string::npos) << tested.err;
  EXPECT_NE(tested.err.find("8/8"), std::string::npos) << tested.err;
  EXPECT_NE(tested.err.find("7 failed"), std::string::npos) << tested.err;
  EXPECT_NE(tested.out.find("LATENCY"), std::string::npos) << tested.out;
  EXPECT_NE(tested.out.find("正常"), std::string::npos) << tested.out;
  EXPECT_NE(tested.out.find("tested 8 node(s): 1 healthy, 7 failed"), std::string::npos) << tested.out;
  EXPECT_EQ(lines(tested.out), 10u) << tested.out;
  EXPECT_EQ(run.snapshot().nodes[0].lastHealth, "正常");

  Ran one = ctl({"nodes", "test", "1", "--progress", "never"});
  EXPECT_EQ(one.code, 0) << one.err;
  EXPECT_TRUE(one.err.empty()) << one.err;
  EXPECT_NE(one.out.find("tested 1 node(s): 1 healthy, 0 failed"), std::string::npos) << one.out;
  EXPECT_EQ(ctl({"nodes", "test"}).code, 64);
}

}  // namespace
}  // namespace zundra
