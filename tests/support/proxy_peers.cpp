/*
 * Runs real proxy programs as child processes and serves an in-process echo target for them. A
 * peer request first looks in started_ under a name built from its options; on a miss it picks a
 * port, builds a command line and hands both to startServer, which spawns the program, polls until
 * its port answers and caches the result. Failures come back as text in PeerOutcome::unavailable
 * instead of exceptions. processes_ holds pids and log paths for the destructor and logTail. The
 * maps have no lock, so calls on one ProxyPeers must not overlap.
 */
#include "support/proxy_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zundra::testing {

namespace {

// Makes each co_await yield a tuple that starts with the error code, so the echo loops branch on
// errors instead of catching exceptions.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kReadyLimit = std::chrono::seconds(15);
// Written into the account's comment field by useradd and compared before the password is touched,
// so an account of the same name with another comment is left alone.
constexpr const char* kUserMarker = "zundra test peer";

// With WNOHANG, waitpid gives 0 only for a child that is still running. An exited child gives its
// pid and is reaped by this very call, so a later waitpid on it returns -1 at once.
bool processAlive(int pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Makes a complete connection and drops it, so the server under test sees one short session
// without data for each successful probe.
bool tcpAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether something has bound 127.0.0.1:port for UDP.
bool udpBound(int port) {
  // UDP has no handshake to probe with, so the kernel's socket table is searched instead.
  std::ifstream in("/proc/net/udp");
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(want) != std::string::npos) return true;
  }
  return false;
}

// Returns the port that was bound, or -1. Port 0 lets the kernel choose, and getsockname reads the
// choice back. The socket is closed before returning, so the number is not reserved for the
// caller.
int bindPort(int type, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  int got = ntohs(a.sin_port);
  ::close(fd);
  return got;
}

// Starts argv in its own process group with its output in `log`; the child dies with this
// process if the fixture never gets to stop it.
int spawn(const std::vector<std::string>& argv, const std::string& log) {
  // The pointers refer to argv's own strings, and execvp needs the null entry at the end. Building
  // the list before fork leaves the child no memory to allocate.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // O_CLOEXEC closes these descriptors at exec, while the copies dup2 makes on 0, 1 and 2 do not
  // inherit the flag and stay open in the server.
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // Parent and child both set the group, so it exists whichever runs first and stopGroup can
  // signal -pid.
  if (pid > 0) ::setpgid(pid, pid);
  ::close(out);
  ::close(null);
  // Negative when fork failed. A failed execvp still gives a valid pid here; that child exits with
  // 127 and processAlive reports it.
  return pid;
}

// Asks the whole group to end, polls the leader every 20 ms for up to 3 s, then kills what
// remains. The last waitpid reaps a leader that needed SIGKILL and returns at once if the loop
// already reaped it.
void stopGroup(int pid) {
  ::kill(-pid, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // dante's helper processes share the group and may outlive their parent.
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

// The name goes into a shell line unquoted, so it must be a plain word, as the argv[0] literals
// used here are.
bool commandExists(const std::string& name) {
  std::string cmd = "command -v " + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

asio::awaitable<void> echoSession(asio::ip::tcp::socket s, std::atomic<int>& endsSeen) {
  std::array<uint8_t, 65536> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) break;
    // async_write sends all n bytes before the next read, which keeps the order and lets one
    // buffer serve both directions.
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kNoThrow);
    if (wec) co_return;
  }
  // Counted before the shutdown, so a client that has seen the echo's end also finds its session
  // in endsSeen. A session that ends on a failed write is not counted.
  ++endsSeen;
  std::error_code ignored;
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> echoAccept(asio::ip::tcp::acceptor& acceptor, std::atomic<int>& endsSeen) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kNoThrow);
    if (ec) co_return;
    // Sessions share the acceptor's executor, so a slow client holds up neither the accept loop
    // nor other sessions.
    asio::co_spawn(acceptor.get_executor(), echoSession(std::move(s), endsSeen), asio::detached);
  }
}

asio::awaitable<void> echoDatagrams(asio::ip::udp::socket& socket) {
  // Larger than the 65507 bytes a UDP datagram can carry over IPv4, so nothing is cut off.
  std::array<uint8_t, 65536> buf;
  asio::ip::udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, kNoThrow);
    // Only a cancelled or closed socket ends the loop; after other errors it goes on receiving, so
    // one failure does not silence the echo.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) continue;
    co_await socket.async_send_to(asio::buffer(buf.data(), n), from, kNoThrow);
  }
}

}  // namespace

// The kernel picks a free TCP port and the same number is then tried for UDP. If it offers 40001
// and UDP 40001 is taken, the second bindPort gives -1 and the next attempt asks for another.
// Returns 0 after 50 failures.
int freeLoopbackPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int port = bindPort(SOCK_STREAM, 0);
    if (port > 0 && bindPort(SOCK_DGRAM, port) == port) return port;
  }
  return 0;
}

// io comes first because the acceptor and the socket are built on it and must be destroyed before
// it.
struct EchoServer::Impl {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  asio::ip::udp::socket udp{io};
  // Atomic because the io thread increments it while tests read it from theirs.
  std::atomic<int> endsSeen{0};
  std::thread thread;
};

int EchoServer::endsSeen() const { return impl_->endsSeen.load(); }

EchoServer::EchoServer(const std::string& address) : impl_(std::make_unique<Impl>()) {
  const auto loopback = asio::ip::make_address_v4(address);
  for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
    std::error_code ec;
    // A bound socket cannot be bound a second time, so each attempt starts with fresh ones.
    impl_->acceptor = asio::ip::tcp::acceptor(impl_->io);
    impl_->acceptor.open(asio::ip::tcp::v4(), ec);
    impl_->acceptor.bind({loopback, 0}, ec);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    const uint16_t port = impl_->acceptor.local_endpoint().port();
    impl_->udp = asio::ip::udp::socket(impl_->io);
    impl_->udp.open(asio::ip::udp::v4(), ec);
    impl_->udp.bind({loopback, port}, ec);
    // port_ is set only once UDP has the number that TCP was given; until then the loop retries
    // with a new pair.
    if (!ec) port_ = port;
  }
  // Both loops are queued before the thread starts, since run() returns immediately when it finds
  // no work.
  asio::co_spawn(impl_->io, echoAccept(impl_->acceptor, impl_->endsSeen), asio::detached);
  asio::co_spawn(impl_->io, echoDatagrams(impl_->udp), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

EchoServer::~EchoServer() {
  // stop() makes run() return with operations still pending, and the join must finish before impl_
  // and the sockets in it are destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

ProxyPeers::ProxyPeers() {
  // mkdtemp fills in the X characters in place, hence a writable array. On failure dir_ stays
  // empty and startServer reports it.
  char tmpl[] = "/tmp/zundra-peers-XXXXXX";
  if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
}

ProxyPeers::~ProxyPeers() {
  // Servers stop before the directory holding their configuration and logs is removed.
  for (auto& [name, p] : processes_) stopGroup(p.pid);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

ProxyPeers& ProxyPeers::shared() {
  static ProxyPeers peers;
  return peers;
}

EchoServer& ProxyPeers::echo() {
  if (!echo_) echo_ = std::make_unique<EchoServer>();
  return *echo_;
}

std::string ProxyPeers::logTail(const std::string& name) const {
  auto it = processes_.find(name);
  if (it == processes_.end()) return {};
  std::ifstream in(it->second.log);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  std::string out;
  // Keeps the last five lines: with 12 lines i starts at 7. The comparison prevents the unsigned
  // subtraction from wrapping for shorter logs.
  for (size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

PeerOutcome ProxyPeers::startServer(const std::string& name, const std::vector<std::string>& argv,
                                    PeerEndpoint endpoint, bool udp) {
  PeerOutcome outcome;
  outcome.endpoint = endpoint;
  if (dir_.empty()) {
    outcome.unavailable = "no temporary directory for the peers";
    return outcome;
  }
  if (!commandExists(argv[0])) {
    outcome.unavailable = argv[0] + " is not installed (scripts/setup.sh installs it)";
    return outcome;
  }
  Process p;
  p.log = dir_ + "/" + name + ".log";
  p.pid = spawn(argv, p.log);
  if (p.pid <= 0) {
    outcome.unavailable = "cannot start " + argv[0];
    return outcome;
  }
  // Recorded before the wait because logTail looks the log up by this name when the start fails.
  processes_[name] = p;
  outcome.pid = p.pid;
  auto until = std::chrono::steady_clock::now() + kReadyLimit;
  for (;;) {
    // Checked ahead of the port, so a server that dies early is reported with its log at once
    // instead of after the full limit.
    if (!processAlive(p.pid)) {
      outcome.unavailable = name + " exited: " + logTail(name);
      return outcome;
    }
    // A server may open its TCP and UDP sockets at different moments, so callers that need UDP
    // wait for both.
    if (tcpAccepts(endpoint.port) && (!udp || udpBound(endpoint.port))) break;
    if (std::chrono::steady_clock::now() > until) {
      outcome.unavailable = name + " did not open its port: " + logTail(name);
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Only successes are cached; a peer that failed is tried again on the next request.
  started_[name] = outcome;
  return outcome;
}

PeerOutcome ProxyPeers::shadowsocksServer(std::string_view method, bool udp, const std::string& sourceIp) {
  const std::string name =
      (udp ? "ss-server-" : "ss-server-tcp-") + std::string(method) + (sourceIp.empty() ? "" : "-from-" + sourceIp);
  if (auto it = started_.find(name); it != started_.end()) return it->second;
  PeerEndpoint ep;
  ep.port = freeLoopbackPort();
  ep.password = kShadowsocksPassword;
  ep.method = std::string(method);
  std::vector<std::string> argv = {"ss-server", "-s", ep.host, "-p", std::to_string(ep.port), "-k", ep.password,
                                   "-m",        ep.method, "-t", "60"};
  if (!sourceIp.empty()) argv.insert(argv.end(), {"-b", sourceIp});
  // ss-server reads datagrams into a buffer of twice its packet size, 2794 bytes by default:
  // a large MTU lets it take every datagram UDP can carry.
  if (udp) argv.insert(argv.end(), {"-u", "--mtu", "65535"});
  return startServer(name, argv, ep, udp);
}

PeerOutcome ProxyPeers::shadowsocks(std::string_view method) { return shadowsocksServer(method, true); }
PeerOutcome ProxyPeers::shadowsocksTcpOnly(std::string_view method) { return shadowsocksServer(method, false); }
PeerOutcome ProxyPeers::shadowsocksSendingFrom(std::string_view method, const std::string& sourceIp, bool udp) {
  return shadowsocksServer(method, udp, sourceIp);
}

PeerOutcome ProxyPeers::shadowsocksTunnel(std::string_view method, int targetPort, const std::string& targetHost) {
  const std::string name = "ss-tunnel-" + std::string(method) + "-" + targetHost + "-" + std::to_string(targetPort);
  if (auto it = started_.find(name); it != started_.end()) return it->second;
  auto server = shadowsocks(method);
  // The server's own outcome is passed on, so the skip message tells why the server is missing
  // rather than the tunnel.
  if (!server) return server;
  PeerEndpoint ep;
  ep.port = freeLoopbackPort();
  return startServer(name,
                     {"ss-tunnel", "-s", server.endpoint.host, "-p", std::to_string(server.endpoint.port), "-b",
                      ep.host, "-l", std::to_string(ep.port), "-k", server.endpoint.password, "-m",
                      server.endpoint.method, "-t", "60", "-L", targetHost + ":" + std::to_string(targetPort)},
                     ep, false);
}

std::string ProxyPeers::ensureTestUser() {
  if (userChecked_) return userProblem_;
  // Set before any work, so a failure is remembered too and later calls return the same text. An
  // empty result means the user is ready.
  userChecked_ = true;
  if (::geteuid() != 0) return userProblem_ = "dante checks logins against system users; making one needs root";
  if (const passwd* pw = ::getpwnam(kSocksUser); pw != nullptr) {
    if (std::string(pw->pw_gecos) != kUserMarker) {
      return userProblem_ = std::string("user ") + kSocksUser + " exists and was not made by the test fixture";
    }
  } else {
    std::string cmd = std::string("useradd --system --no-create-home --home-dir /nonexistent --shell ") +
                      "/usr/sbin/nologin --comment '" + kUserMarker + "' " + kSocksUser + " >/dev/null 2>&1";
    // A test running beside this one may have made the user meanwhile.
    if (std::system(cmd.c_str()) != 0 && ::getpwnam(kSocksUser) == nullptr) return userProblem_ = "useradd failed";
  }
  // The password travels over stdin, which keeps it off the command line. It is set for an
  // existing test user as well, replacing whatever an earlier run left.
  FILE* chpasswd = ::popen("chpasswd", "w");
  if (chpasswd == nullptr) return userProblem_ = "chpasswd is missing";
  std::fprintf(chpasswd, "%s:%s\n", kSocksUser, kSocksPassword);
  // The line may sit in the stream's buffer until pclose, whose exit status is what shows whether
  // the change worked.
  if (::pclose(chpasswd) != 0) return userProblem_ = "chpasswd failed";
  return userProblem_;
}

PeerOutcome ProxyPeers::dante(bool login) {
  const std::string name = login ? "dante-login" : "dante-open";
  if (auto it = started_.find(name); it != started_.end()) return it->second;
  PeerEndpoint ep;
  if (login) {
    if (auto problem = ensureTestUser(); !problem.empty()) return {ep, problem};
    ep.username = kSocksUser;
    ep.password = kSocksPassword;
  }
  ep.port = freeLoopbackPort();
  const char* method = login ? "username" : "none";
  std::ostringstream conf;
  // Each multi-valued keyword (command:, socksmethod:) takes the rest of its line.
  conf << "logoutput: stderr\n"
       << "internal: 127.0.0.1 port = " << ep.port << "\n"
       << "external: 127.0.0.1\n"
       << "clientmethod: none\n"
       << "socksmethod: " << method << "\n";
  // Switching between users needs root, so these lines are left out otherwise.
  if (::geteuid() == 0) {
    conf << "user.privileged: root\nuser.unprivileged: nobody\nuser.libwrap: nobody\n";
  }
  conf << "timeout.negotiate: 10\n"
       << "client pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n}\n";
  // 1.1.1.1 is only ever reached inside a private network namespace, where it is loopback.
  for (const char* to : {"127.0.0.0/8", "198.51.100.0/24", "1.1.1.1/32"}) {
    conf << "socks pass {\n  from: 127.0.0.0/8 to: " << to << "\n  command: connect udpassociate\n  socksmethod: "
         << method << "\n}\n"
         << "socks pass {\n  from: " << to << " to: 127.0.0.0/8\n  command: udpreply\n}\n";
  }
  const std::string confPath = dir_ + "/" + name + ".conf";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // danted reads it.
  std::ofstream(confPath) << conf.str();
  return startServer(name, {"danted", "-f", confPath, "-p", dir_ + "/" + name + ".pid"}, ep, false);
}

PeerOutcome ProxyPeers::danteWithLogin() { return dante(true); }
PeerOutcome ProxyPeers::danteWithoutLogin() { return dante(false); }

PeerOutcome ProxyPeers::microsocksWithLogin() {
  if (auto it = started_.find("microsocks-login"); it != started_.end()) return it->second;
  PeerEndpoint ep;
  ep.port = freeLoopbackPort();
  // Passed on the command line below, so unlike dante this login needs neither a system account
  // nor root.
  ep.username = kSocksUser;
  ep.password = kSocksPassword;
  return startServer("microsocks-login",
                     {"microsocks", "-i", ep.host, "-p", std::to_string(ep.port), "-u", ep.username, "-P", ep.password},
                     ep, false);
}

PeerOutcome ProxyPeers::microsocksWithoutLogin() {
  if (auto it = started_.find("microsocks-open"); it != started_.end()) return it->second;
  PeerEndpoint ep;
  ep.port = freeLoopbackPort();
  return startServer("microsocks-open", {"microsocks", "-i", ep.host, "-p", std::to_string(ep.port)}, ep, false);
}

}  // namespace zundra::testing
