#pragma once
// The network of the benchmarks that run our intercepted path beside ss-redir: this process
// moves into a private network namespace, and a second one ("far") behind a veth pair holds the
// remote at 198.51.100.1 and the ss-server at 10.200.0.2, so 198.51.100.1 is not an address of
// the relays' namespace (ss-redir answers from a transparent socket bound to it). ss-redir's
// way in is nftables TPROXY: the benchmark's protocol to the remote's port is marked on output,
// routed to lo and taken by TPROXY on ss-redir's port. Our relay intercepts with the Linux
// driver's eBPF programs, which rewrite the destination before any rule sees it. Also the
// child-process and CPU helpers both benchmarks use. Needs root; touches nothing outside the
// namespaces it makes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "proxyhost/linux/linux_driver.h"
#include "proxyhost/proxy_engine.h"
#include "support/test_cgroup.h"

extern char** environ;

namespace zundra::bench {

inline constexpr const char* kRemoteIp = "198.51.100.1";
inline constexpr const char* kNodeIp = "10.200.0.2";
inline constexpr const char* kNodePassword = "zundra-bench-pass";
inline constexpr const char* kNodeMethod = "chacha20-ietf-poly1305";
inline constexpr int kRemotePort = 7000;
inline constexpr int kNodePort = 8388;
inline constexpr int kRedirPort = 1090;

inline bool sh(const std::string& command) {
  if (std::system(command.c_str()) == 0) return true;
  std::fprintf(stderr, "bench: failed: %s\n", command.c_str());
  return false;
}

// The two namespaces and ss-redir's rules for `protocol` ("tcp" or "udp") to kRemoteIp:kRemotePort.
class RedirNetwork {
 public:
  explicit RedirNetwork(std::string far) : far_(std::move(far)) {}
  ~RedirNetwork() {
    if (made_) (void)std::system(("ip netns del " + far_ + " 2>/dev/null").c_str());
  }
  RedirNetwork(const RedirNetwork&) = delete;
  RedirNetwork& operator=(const RedirNetwork&) = delete;

  // The namespaces and rules, then `cgroup` entered (our relay's programs attach there): "" or
  // why not. Call it before any thread starts: threads and children share the namespace.
  std::string setUp(const std::string& protocol, testing::TestCgroup& cgroup) {
    if (::unshare(CLONE_NEWNET) != 0) return "a private network namespace needs root";
    (void)std::system(("ip netns del " + far_ + " 2>/dev/null").c_str());
    made_ = true;
    const std::string remote = kRemoteIp;
    const bool ok =
        sh("ip link set lo up") && sh("ip netns add " + far_) &&
        sh("ip link add zb-near type veth peer name zb-far netns " + far_) &&
        sh("ip addr add 10.200.0.1/24 dev zb-near && ip link set zb-near up") &&
        sh("ip route add 198.51.100.0/24 via " + std::string(kNodeIp)) &&
        sh("ip -n " + far_ + " link set lo up && ip -n " + far_ + " addr add " + remote + "/32 dev lo") &&
        sh("ip -n " + far_ + " addr add " + kNodeIp + "/24 dev zb-far && ip -n " + far_ + " link set zb-far up") &&
        sh("ip rule add fwmark 0x1 lookup 100 && ip route add local 0.0.0.0/0 dev lo table 100") &&
        sh("nft -f - <<'EOF'\ntable ip zundra_bench {\n chain out {\n  type route hook output priority -150; policy "
           "accept;\n  ip daddr " + remote + " " + protocol + " dport " + std::to_string(kRemotePort) +
           " meta mark set 0x1\n }\n chain pre {\n  type filter hook prerouting priority -150; policy accept;\n"
           "  iif \"lo\" meta mark 0x1 meta l4proto " + protocol + " tproxy to 127.0.0.1:" +
           std::to_string(kRedirPort) + " accept\n }\n}\nEOF");
    if (!ok) return "cannot set up the benchmark's namespaces and rules";
    return cgroup.enter();
  }

  // Runs `serve` in a child process inside the far namespace; it ends when killed.
  pid_t forkInFar(const std::function<void()>& serve) const {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int ns = ::open(("/run/netns/" + far_).c_str(), O_RDONLY);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(1);
    serve();
    ::_exit(0);
  }

  // argv prefix that runs a program inside the far namespace.
  std::vector<std::string> inFar(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "netns", "exec", far_});
    return args;
  }

 private:
  std::string far_;
  bool made_ = false;
};

// A peer program with its output thrown away.
inline pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// ss-server in the far namespace and ss-redir here, for the protocol ("tcp" or "udp").
struct RedirPeers {
  pid_t server = -1;
  pid_t redir = -1;
  RedirPeers(const RedirNetwork& net, bool udp) {
    std::vector<std::string> serverArgs = {"ss-server", "-s", kNodeIp, "-p", std::to_string(kNodePort),
                                            "-k", kNodePassword, "-m", kNodeMethod};
    std::vector<std::string> redirArgs = {"ss-redir", "-s", kNodeIp, "-p", std::to_string(kNodePort), "-l",
                                           std::to_string(kRedirPort), "-b", "127.0.0.1", "-k", kNodePassword,
                                           "-m", kNodeMethod};
    if (udp) {
      serverArgs.insert(serverArgs.end(), {"-u", "--mtu", "65535"});
      redirArgs.push_back("-U");
    } else {
      redirArgs.push_back("-T");
    }
    server = spawn(net.inFar(serverArgs));
    redir = spawn(redirArgs);
  }
  ~RedirPeers() {
    stop(redir);
    stop(server);
  }
  RedirPeers(const RedirPeers&) = delete;
  RedirPeers& operator=(const RedirPeers&) = delete;
};

// Our side: the proxy engine with the Linux driver attached to `cgroup`, the client process
// `client` assigned to the benchmark's ss-server; no other process is a target.
class InterceptingRelay {
 public:
  InterceptingRelay(const std::string& cgroup, pid_t client)
      : engine_([](InterceptionEvents& e) { return newLinuxNetFilterDriver(e); }) {
    ::setenv("ZUNDRA_CGROUP", cgroup.c_str(), 1);
    ProxyConfig node;
    node.protocol = NodeProtocol::Shadowsocks;
    node.host = kNodeIp;
    node.port = kNodePort;
    node.password = kNodePassword;
    node.method = kNodeMethod;
    status_ = engine_.start();
    if (status_) status_ = engine_.setPolicy({}, false);
    if (status_) status_ = engine_.addAssignment(client, 1, node);
  }
  ~InterceptingRelay() { engine_.close(); }
  InterceptingRelay(const InterceptingRelay&) = delete;
  InterceptingRelay& operator=(const InterceptingRelay&) = delete;

  // Why it could not start, or "".
  std::string problem() const { return status_ ? std::string() : status_.error().text(); }

 private:
  ProxyEngine engine_;
  Status status_;
};

inline double ownCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A client process of its own (the relay never intercepts its own process), driven by lines:
// each command line is answered with one line.
struct CommandedChild {
  pid_t pid = -1;
  int commands = -1;
  int results = -1;

  // Forks the child, which answers each command with `answer(command)`.
  static CommandedChild start(const std::function<std::string(const std::string&)>& answer) {
    int commands[2], results[2];
    // Close-on-exec: the peers started later must not keep the pipes open.
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(results, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid != 0) {
      ::close(commands[0]);
      ::close(results[1]);
      return {pid, commands[1], results[0]};
    }
    ::close(commands[1]);
    ::close(results[0]);
    FILE* in = ::fdopen(commands[0], "r");
    char line[256];
    while (std::fgets(line, sizeof line, in) != nullptr) {
      std::string command(line);
      if (!command.empty() && command.back() == '\n') command.pop_back();
      std::string reply = answer(command) + "\n";
      (void)::write(results[1], reply.data(), reply.size());
    }
    ::_exit(0);
  }

  std::string ask(const std::string& command) const {
    std::string line = command + "\n";
    (void)::write(commands, line.data(), line.size());
    std::string answer;
    char ch = 0;
    while (::read(results, &ch, 1) == 1 && ch != '\n') answer.push_back(ch);
    return answer;
  }
};

// Closes every child's command pipe first (each holds copies of the ones made before it),
// then reaps them.
inline void endChildren(const std::vector<CommandedChild>& children) {
  for (const CommandedChild& c : children) ::close(c.commands);
  for (const CommandedChild& c : children) ::waitpid(c.pid, nullptr, 0);
}

}  // namespace zundra::bench
