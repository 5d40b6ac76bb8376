// One table of relay cases that every interception driver must pass: a bypassed destination,
// a process without a node (cut off, or let through when blocking is off), an assigned
// process, and a connection given up before the relay accepted it. Each driver joins through
// a fixture that makes a process's connection the way that driver intercepts it, and names the
// node it relays through: the test driver, whose callbacks the test makes itself, the
// packet-filter binding, whose callbacks the simulated library makes with driver-laid records,
// and the Linux driver, whose eBPF programs catch real processes' connect() calls. It runs in a private network namespace (and a cgroup
// of its own, where the Linux driver's programs attach), where the target 198.51.100.1 is
// neither loopback nor private and still this machine.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "proxyhost/fake_driver.h"
#include "proxyhost/linux/linux_driver.h"
#include "proxyhost/nfsim/sim_machine.h"
#include "proxyhost/proxy_engine.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/interception_environment.h"
#include "support/proxy_peers.h"
#include "support/tcp_conn.h"
#include "support/temp_dir.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;
using testing::TcpConn;
using testing::eventually;
using Bytes = std::vector<uint8_t>;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new testing::InterceptionEnvironment);

// The name the policy lists: every case's process runs under it.
constexpr const char* kTargetName = "emulator";

std::array<uint8_t, 4> ipv4Bytes(const char* text) {
  std::array<uint8_t, 4> out{};
  (void)::inet_pton(AF_INET, text, out.data());
  return out;
}

// The SDK-style test driver: the test makes the connect callback's call itself, then connects
// where the verdict says (the listener, the destination itself, or nowhere).
class SdkStyleDriverFixture {
 public:
  ProxyEngine::DriverFactory factory() {
    return [this](InterceptionEvents& events) {
      auto d = std::make_unique<testing::FakeDriver>(events);
      driver_ = d.get();
      return d;
    };
  }

  // A connection of the process to ip:port as intercepted; an error of kind Refused when the
  // driver refused it.
  Result<std::unique_ptr<TcpConn>> connect(int64_t pid, const char* ip, uint16_t port) {
    auto conn = TcpConn::bound();
    if (!conn) return Error("no socket");
    const auto local = static_cast<uint16_t>(conn->localPort());
    TcpVerdict v = driver_->tcpConnectRequest(local, pid, local, ipv4Bytes(ip), port);
    if (v.block) return Error("connection refused", ErrorKind::Refused);
    const bool connected = v.redirectPort != 0 ? conn->connectTo(v.redirectPort) : conn->connectTo(ip, port);
    if (!connected) return Error("connect failed");
    return conn;
  }

  // The process connects and closes at once; the driver reports the endpoint closed.
  void connectAndGiveUp(int64_t pid, const char* ip, uint16_t port) {
    auto conn = TcpConn::bound();
    ASSERT_NE(conn, nullptr);
    const auto local = static_cast<uint16_t>(conn->localPort());
    TcpVerdict v = driver_->tcpConnectRequest(local, pid, local, ipv4Bytes(ip), port);
    ASSERT_NE(v.redirectPort, 0);
    ASSERT_TRUE(conn->connectTo(v.redirectPort));
    conn.reset();
    driver_->tcpClosed(local);
  }

 private:
  testing::FakeDriver* driver_ = nullptr;
};

// The packet-filter binding over the simulated library: the library calls the connect callback
// with a driver-laid record, and the process connects where the rewritten record points. Its
// node is a real ss-server.
class SimulatedLibraryFixture {
 public:
  static constexpr const char* kMethod = "chacha20-ietf-poly1305";
  static testing::PeerOutcome startNode() { return testing::ProxyPeers::shared().shadowsocks(kMethod); }
  static ProxyConfig config(const testing::PeerEndpoint& e) {
    ProxyConfig c;
    c.protocol = NodeProtocol::Shadowsocks;
    c.host = e.host;
    c.port = e.port;
    c.password = e.password;
    c.method = e.method.empty() ? kMethod : e.method;
    return c;
  }

  ProxyEngine::DriverFactory factory() {
    machine_ = std::make_unique<testing::nfsim::SimMachine>();
    // The simulated machine runs the cases' processes under the policy's name.
    machine_->names.one = [](int64_t pid) { return pid > 5000 && pid < 5100 ? std::string(kTargetName) + ".exe" : ""; };
    machine_->names.all = [] {
      std::vector<std::pair<int64_t, std::string>> running;
      for (int64_t pid = 5001; pid < 5100; ++pid) running.emplace_back(pid, std::string(kTargetName) + ".exe");
      return std::optional(running);
    };
    return [this](InterceptionEvents& events) {
      auto d = std::make_unique<nf::SdkDriver>(events, machine_->options());
      driver_ = d.get();
      return d;
    };
  }

  Result<std::unique_ptr<TcpConn>> connect(int64_t pid, const char* ip, uint16_t port) {
    auto conn = TcpConn::bound();
    if (!conn) return Error("no socket");
    const auto local = static_cast<uint16_t>(conn->localPort());
    auto record = machine_->library.tcpConnect(local, static_cast<uint32_t>(pid), 2, local,
                                               testing::nfsim::sockaddr4(ipv4Bytes(ip), port));
    if (record.flag() == 1) return Error("connection refused", ErrorKind::Refused);
    const bool connected = record.remoteIPv4() == std::array<uint8_t, 4>{127, 0, 0, 1} &&
                                   record.remotePort() == driver_->source().listenerPort()
                               ? conn->connectTo(record.remotePort())
                               : conn->connectTo(ip, port);
    if (!connected) return Error("connect failed");
    return conn;
  }

  void connectAndGiveUp(int64_t pid, const char* ip, uint16_t port) {
    auto conn = TcpConn::bound();
    ASSERT_NE(conn, nullptr);
    const auto local = static_cast<uint16_t>(conn->localPort());
    auto record = machine_->library.tcpConnect(local, static_cast<uint32_t>(pid), 2, local,
                                               testing::nfsim::sockaddr4(ipv4Bytes(ip), port));
    ASSERT_EQ(record.remotePort(), driver_->source().listenerPort());
    ASSERT_TRUE(conn->connectTo(record.remotePort()));
    conn.reset();
    machine_->library.tcpClosed(local);
  }

  testing::nfsim::SimLibrary& library() { return machine_->library; }
  nf::SdkDriver& driver() { return *driver_; }

 private:
  std::unique_ptr<testing::nfsim::SimMachine> machine_;
  nf::SdkDriver* driver_ = nullptr;
};

// A fixture whose processes are only ids and whose connections the test makes itself (it calls
// the driver's callbacks by hand), given the steps every fixture offers: the connections are
// kept here between them.
template <typename Fixture>
class InTestConnections : public Fixture {
 public:
  int64_t newProcess() { return ++lastPid_; }

  // A connection of the process to ip:port as intercepted, kept for exchange(); an error of
  // kind Refused when the driver refused it.
  Status open(int64_t pid, const char* ip, uint16_t port) {
    auto conn = Fixture::connect(pid, ip, port);
    if (!conn) return conn.error();
    (void)(*conn)->setDeadline(std::chrono::steady_clock::now() + 20s);
    conns_[pid] = std::move(*conn);
    return {};
  }

  // Sends the text on the kept connection and reads as many bytes back.
  Result<std::string> exchange(int64_t pid, const std::string& text) {
    TcpConn& conn = *conns_.at(pid);
    const Bytes out(text.begin(), text.end());
    if (auto written = conn.write(out); !written) return written.error();
    Bytes back(text.size());
    if (Status s = readFull(conn, back); !s) return s.error();
    return std::string(back.begin(), back.end());
  }

  void close(int64_t pid) { conns_.erase(pid); }

  void openAndGiveUp(int64_t pid, const char* ip, uint16_t port) { Fixture::connectAndGiveUp(pid, ip, port); }

 private:
  int64_t lastPid_ = 5000;
  std::map<int64_t, std::unique_ptr<TcpConn>> conns_;
};

// The Linux driver in this test process, attached to the test's cgroup: each case's process is
// the connect probe under the policy's name, a real program whose connect() the driver's
// programs decide.
class LinuxDriverFixture {
 public:
  LinuxDriverFixture() {
    program_ = dir_.file(kTargetName);
    std::error_code ec;
    std::filesystem::copy_file(ZUNDRA_CONNECT_PROBE, program_, std::filesystem::copy_options::overwrite_existing, ec);
    // Before any engine thread runs: the driver reads where to attach when it starts.
    if (testing::TestCgroup* cgroup = testing::InterceptionEnvironment::cgroup()) {
      ::setenv("ZUNDRA_CGROUP", cgroup->path().c_str(), 1);
    }
  }

  ProxyEngine::DriverFactory factory() {
    return [](InterceptionEvents& events) { return newLinuxNetFilterDriver(events); };
  }

  int64_t newProcess() {
    auto p = testing::ChildProcess::start(program_, {});
    if (!p || !p->readLine()) return 0;
    const int64_t pid = p->pid();
    processes_[pid] = std::move(p);
    return pid;
  }

  Status open(int64_t pid, const char* ip, uint16_t port) {
    const std::string answer = say(pid, std::string("open ") + ip + " " + std::to_string(port));
    if (answer == "ok") return {};
    if (answer == "err ECONNREFUSED") return Error("connection refused", ErrorKind::Refused);
    return Error(answer);
  }

  Result<std::string> exchange(int64_t pid, const std::string& text) {
    const std::string answer = say(pid, "send " + text);
    if (answer.rfind("ok ", 0) != 0) return Error(answer);
    return answer.substr(3);
  }

  void close(int64_t pid) { EXPECT_EQ(say(pid, "close"), "ok"); }

  void openAndGiveUp(int64_t pid, const char* ip, uint16_t port) {
    EXPECT_EQ(say(pid, std::string("giveup ") + ip + " " + std::to_string(port)), "ok");
  }

 private:
  std::string say(int64_t pid, const std::string& line) {
    testing::ChildProcess& p = *processes_.at(pid);
    if (!p.writeLine(line)) return "<not written>";
    return p.readLine().value_or("<no answer>");
  }

  testing::TempDir dir_;
  std::string program_;
  std::map<int64_t, std::unique_ptr<testing::ChildProcess>> processes_;
};

enum class Outcome { Relayed, Direct, Refused, GivenUp };

struct RelayCase {
  const char* what;
  bool assigned;
  bool blockUnassigned;
  const char* ip;
  bool targetOnLoopback;  // the echo on 127.0.0.1 instead of the one on the target address
  Outcome outcome;
};

const RelayCase kCases[] = {
    {"bypassed destination of an assigned process", true, true, "127.0.0.1", true, Outcome::Direct},
    {"unassigned process while blocking", false, true, testing::kPrivateTargetIP, false, Outcome::Refused},
    {"unassigned process without blocking", false, false, testing::kPrivateTargetIP, false, Outcome::Direct},
    {"assigned process", true, true, testing::kPrivateTargetIP, false, Outcome::Relayed},
    {"connection closed before accept", true, true, testing::kPrivateTargetIP, false, Outcome::GivenUp},
};

template <typename DriverFixture>
class RelayCases : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& noNetwork = testing::InterceptionEnvironment::problem();
    if (!noNetwork.empty()) {
      GTEST_FAIL() << "no private network namespace and cgroup: " << noNetwork;
    }
    // A SOCKS5 node unless the fixture names its own.
    if constexpr (requires { DriverFixture::startNode(); }) {
      node_ = DriverFixture::startNode();
    } else {
      node_ = testing::ProxyPeers::shared().danteWithoutLogin();
    }
    if (!node_) {
      GTEST_FAIL() << "no proxy peer: " << node_.unavailable;
    }
    target_ = std::make_unique<testing::EchoServer>(testing::kPrivateTargetIP);
    loopbackTarget_ = std::make_unique<testing::EchoServer>("127.0.0.1");
  }

  ProxyConfig node() const {
    if constexpr (requires { DriverFixture::config(node_.endpoint); }) {
      return DriverFixture::config(node_.endpoint);
    } else {
      ProxyConfig c;
      c.host = node_.endpoint.host;
      c.port = node_.endpoint.port;
      return c;
    }
  }

  DriverFixture driver_;
  testing::PeerOutcome node_;
  std::unique_ptr<testing::EchoServer> target_;
  std::unique_ptr<testing::EchoServer> loopbackTarget_;
};

using Drivers = ::testing::Types<InTestConnections<SdkStyleDriverFixture>, InTestConnections<SimulatedLibraryFixture>,
                                 LinuxDriverFixture>;
TYPED_TEST_SUITE(RelayCases, Drivers);

TYPED_TEST(RelayCases, EachCaseEndsAsItShould) {
  for (const RelayCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const int64_t pid = this->driver_.newProcess();
    ASSERT_GT(pid, 0);
    ProxyEngine engine(this->driver_.factory());
    RelayTimings timings;
    timings.cleanupPeriod = 50ms;
    timings.secondHalfLimit = 2s;
    engine.setRelayTimings(timings);
    ASSERT_TRUE(engine.start().ok());
    ASSERT_TRUE(engine.setPolicy({kTargetName}, c.blockUnassigned).ok());
    if (c.assigned) {
      ASSERT_TRUE(engine.addAssignment(pid, 0, this->node()).ok());
    }
    const auto port = static_cast<uint16_t>(c.targetOnLoopback ? this->loopbackTarget_->port() : this->target_->port());
    RelayRegistry& relays = engine.relayContext().relays;

    if (c.outcome == Outcome::GivenUp) {
      this->driver_.openAndGiveUp(pid, c.ip, port);
      EXPECT_TRUE(eventually([&] { return relays.count(pid) == 0; }));
      std::this_thread::sleep_for(200ms);  // a relay that was still dialling has had its chance
      // A relay that accepted it before the close arrived ends at the process's end of stream;
      // over Shadowsocks it has dialled already, and lets the node's side finish first.
      EXPECT_TRUE(eventually([&] { return relays.count(pid) == 0; }));
      EXPECT_EQ(engine.traffic(pid).sent, 0);
      EXPECT_EQ(engine.traffic(pid).received, 0);
      engine.close();
      continue;
    }

    Status opened = this->driver_.open(pid, c.ip, port);
    if (c.outcome == Outcome::Refused) {
      ASSERT_FALSE(opened.ok());
      EXPECT_TRUE(opened.error().is(ErrorKind::Refused)) << opened.error().text();
      engine.close();
      continue;
    }
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    auto back = this->driver_.exchange(pid, "hello");
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, "hello");

    if (c.outcome == Outcome::Relayed) {
      EXPECT_EQ(relays.count(pid), 1u);
      EXPECT_TRUE(eventually([&] { return engine.traffic(pid).sent == 5 && engine.traffic(pid).received == 5; }));
      EXPECT_TRUE(engine.connectionState(pid).established);
      this->driver_.close(pid);
      EXPECT_TRUE(eventually([&] { return relays.count(pid) == 0; }));
    } else {
      this->driver_.close(pid);
      EXPECT_EQ(relays.count(pid), 0u);
      EXPECT_EQ(engine.traffic(pid).sent, 0);
      EXPECT_EQ(engine.traffic(pid).received, 0);
    }
    engine.close();
  }
}

// The binding's datagram path end to end: the library's send callback hands an assigned
// process's datagram to the relay, ss-server -u carries it to the echo, and the reply the relay
// queues is injected, from the echo's address, by the endpoint's next callback.
TEST(SdkBindingUdp, DatagramGoesThroughSsServerAndTheReplyIsInjected) {
  const std::string& noNetwork = testing::InterceptionEnvironment::problem();
  ASSERT_EQ(noNetwork, "") << "no private network namespace";
  auto node = testing::ProxyPeers::shared().shadowsocks(SimulatedLibraryFixture::kMethod);
  ASSERT_TRUE(node) << node.unavailable;
  testing::EchoServer echo(testing::kPrivateTargetIP);

  SimulatedLibraryFixture fixture;
  ProxyEngine engine(fixture.factory());
  ASSERT_TRUE(engine.start().ok());
  ASSERT_TRUE(engine.setPolicy({kTargetName}, true).ok());
  constexpr int64_t kPid = 5050;
  ASSERT_TRUE(engine.addAssignment(kPid, 1, SimulatedLibraryFixture::config(node.endpoint)).ok());

  testing::nfsim::SimLibrary& library = fixture.library();
  nf::SdkDriver& driver = fixture.driver();
  const auto target = testing::nfsim::sockaddr4(ipv4Bytes(testing::kPrivateTargetIP), static_cast<uint16_t>(echo.port()));
  library.udpCreated(77, kPid);
  const Bytes hello{'h', 'e', 'l', 'l', 'o', '-', 'u', 'd', 'p'};
  library.udpSend(77, &target, hello);
  EXPECT_TRUE(library.sent().empty()) << "the relay sends it, not the library";
  ASSERT_TRUE(eventually([&] { return driver.replies().queued(77) > 0; })) << engine.connectionState(kPid).lastError;

  library.udpCanReceive(77);
  auto got = library.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].endpoint, 77u);
  EXPECT_EQ(got[0].data, hello);
  EXPECT_EQ(got[0].address, Bytes(target.begin(), target.end()));
  EXPECT_TRUE(eventually([&] { return engine.traffic(kPid).sent >= 9 && engine.traffic(kPid).received >= 9; }));
  engine.close();
}

}  // namespace
}  // namespace zundra
