#pragma once
// Real third-party proxy servers on loopback for interoperability tests and benchmarks:
// ss-server (one per method), dante with and without login, microsocks with and without login,
// and a TCP and UDP echo target. Each server is started on a free 127.0.0.1 port the first time
// it is asked for, lives in its own process group, and is stopped by that group's id when the
// fixture ends. Linux-only test support.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zundra::testing {

struct PeerEndpoint {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string username;
  std::string password;
  std::string method;  // Shadowsocks only
};

// A peer that could be started, or why not (the test then skips).
struct PeerOutcome {
  PeerEndpoint endpoint;
  std::string unavailable;  // empty when the peer runs
  int pid = 0;              // the server process
  explicit operator bool() const { return unavailable.empty(); }
};

// TCP echo (it answers a half-close with its own after echoing everything) and UDP echo on
// the same port of one address (127.0.0.1 unless said otherwise), served by a background thread.
class EchoServer {
 public:
  explicit EchoServer(const std::string& address = "127.0.0.1");
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  int port() const { return port_; }
  // TCP sessions in which the client's end of data (a half-close or a close) has arrived.
  int endsSeen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

class ProxyPeers {
 public:
  static constexpr const char* kShadowsocksPassword = "zundra-peer-pass";
  static constexpr const char* kSocksUser = "zundrapeer";
  static constexpr const char* kSocksPassword = "zundra-peer-pass-1";

  ProxyPeers();
  ~ProxyPeers();
  ProxyPeers(const ProxyPeers&) = delete;
  ProxyPeers& operator=(const ProxyPeers&) = delete;

  // One fixture per test program, stopped when the program ends.
  static ProxyPeers& shared();

  // ss-server with TCP and UDP for the method, password kShadowsocksPassword.
  PeerOutcome shadowsocks(std::string_view method);
  // ss-server for the method without UDP (no -u).
  PeerOutcome shadowsocksTcpOnly(std::string_view method);
  // ss-server for the method (with UDP when `udp`) whose outgoing connections and datagrams
  // leave from `sourceIp` (an address the caller has put on an interface), so a remote can
  // tell this node from others.
  PeerOutcome shadowsocksSendingFrom(std::string_view method, const std::string& sourceIp, bool udp = false);
  // dante (and every server) may reach 127.0.0.0/8 and, inside a private network namespace,
  // the documentation range 198.51.100.0/24 and the probe target 1.1.1.1. dante checks logins against the system's passwords: the fixture makes its own test user,
  // which needs root.
  PeerOutcome danteWithLogin();
  PeerOutcome danteWithoutLogin();
  PeerOutcome microsocksWithLogin();
  PeerOutcome microsocksWithoutLogin();
  EchoServer& echo();

  // ss-tunnel (the peers' own client) from a local port through the method's ss-server to
  // targetHost:targetPort, for side-by-side benchmarks.
  PeerOutcome shadowsocksTunnel(std::string_view method, int targetPort, const std::string& targetHost = "127.0.0.1");

  // The directory with the peers' configuration files and logs.
  const std::string& directory() const { return dir_; }
  // The last lines of a peer's log, for failure messages.
  std::string logTail(const std::string& name) const;

 private:
  struct Process {
    int pid = -1;
    std::string log;
  };
  PeerOutcome startServer(const std::string& name, const std::vector<std::string>& argv, PeerEndpoint endpoint,
                          bool udp);
  PeerOutcome dante(bool login);
  PeerOutcome shadowsocksServer(std::string_view method, bool udp, const std::string& sourceIp = {});
  std::string ensureTestUser();

  std::string dir_;
  std::map<std::string, Process> processes_;
  std::map<std::string, PeerOutcome> started_;
  std::unique_ptr<EchoServer> echo_;
  std::string userProblem_;
  bool userChecked_ = false;
};

// A free port on 127.0.0.1 for both TCP and UDP at the time of the call.
int freeLoopbackPort();

}  // namespace zundra::testing
