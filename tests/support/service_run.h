#pragma once
// One run of the real service program as a child process over private folders, with the
// scripted proxy host recording what it was told, a client on the real pipe, and helpers that
// start processes named like emulators. Tests that include it define ZUNDRA_SERVICE_BINARY and
// ZUNDRA_FAKE_PROXY_HOST.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/service_pipe_client.h"
#include "common/ids.h"
#include "contracts/host_protocol.h"
#include "support/child_program.h"
#include "support/eventually.h"
#include "support/host_record.h"
#include "support/log_reader.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace zundra::testing {

inline constexpr std::chrono::seconds kGenerous{20};
inline constexpr const char* kEmulator = "MuMuVMMHeadless.exe";

inline NodeRecord node(std::string id, int64_t port, std::string password) {
  NodeRecord n;
  n.id = std::move(id);
  n.enabled = true;
  n.host = "127.0.0.1";
  n.port = port;
  n.username = "user";
  n.password = std::move(password);
  n.protocol = "socks5";
  return n;
}

// One run of the service program over private folders, with the scripted proxy host.
class ServiceRun {
 public:
  using Environment = std::map<std::string, std::optional<std::string>>;
  explicit ServiceRun(Environment extra = {}) : extra_(std::move(extra)) {
    start();
  }
  ~ServiceRun() { stop(); }

  void start() {
    std::map<std::string, std::optional<std::string>> env{
        {"ZUNDRA2_DATA_DIR", data.str()},
        {"ZUNDRA2_PIPE_DIR", pipes.str()},
        {"ZUNDRA2_PROXY_HOST", ZUNDRA_FAKE_PROXY_HOST},
        {"FAKE_PROXY_HOST_RECORD", record()},
        {"FAKE_PROXY_HOST_MODE", "normal"},
        {"ZUNDRA_NO_IPV6_TOGGLE", "1"},
        {"INVOCATION_ID", std::nullopt},
        {"NOTIFY_SOCKET", std::nullopt},
        {"ZUNDRA2_PARENT_PID", std::nullopt},
    };
    for (auto& [name, value] : extra_) env[name] = value;
    service_ = std::make_unique<ChildProgram>(ZUNDRA_SERVICE_BINARY, std::vector<std::string>{}, env);
    pipeEnv_.set("ZUNDRA2_PIPE_DIR", pipes.str());
    auto opened = ServicePipeClient::connect(kGenerous);
    if (opened) client_.emplace(std::move(*opened));
  }
  void stop() {
    client_.reset();
    if (!service_) return;
    service_->signal(SIGTERM);
    (void)service_->waitExit(kGenerous);
    service_.reset();
  }
  bool connected() const { return client_.has_value(); }

  ServiceResponse call(ServiceCommand command, const std::function<void(ServiceRequest&)>& fill = {}) {
    ServiceRequest request;
    request.requestId = newID();
    request.command = command;
    if (fill) fill(request);
    auto answer = client_->roundTrip(std::move(request));
    EXPECT_TRUE(answer.ok()) << answer.error().text();
    return answer ? *answer : ServiceResponse{};
  }
  ServiceResponse saveNodes(std::vector<NodeRecord> nodes) {
    return call(ServiceCommand::SaveNodes, [&](ServiceRequest& r) { r.nodes = std::move(nodes); });
  }
  ServiceResponse saveSettings(ProfileSettings settings) {
    return call(ServiceCommand::SaveSettings, [&](ServiceRequest& r) { r.settings = std::move(settings); });
  }
  ServiceSnapshot snapshot() {
    ServiceResponse answer = call(ServiceCommand::GetSnapshot);
    return answer.snapshot ? *answer.snapshot : ServiceSnapshot{};
  }

  // What the proxy host was told, in order; with `sinceLaunch`, after that launch.
  std::vector<ProxyHostRequest> hostRequests(size_t sinceLaunch = 0) const {
    return readHostRequests(record(), sinceLaunch);
  }
  std::optional<ProxyHostRequest> hostGot(ProxyHostCommand command, int64_t pid = 0) const {
    for (const ProxyHostRequest& r : hostRequests()) {
      if (r.command == command && (pid == 0 || r.processId == pid)) return r;
    }
    return std::nullopt;
  }
  size_t hostLaunches() const { return countHostLaunches(record()); }
  int64_t hostPid() const { return startedHostPid(log()); }
  bool eventuallyHostGot(ProxyHostCommand command, int64_t pid = 0) const {
    return eventually([&] { return hostGot(command, pid).has_value(); }, kGenerous);
  }

  // A sleeping game needs no handshake, and the service may freeze it before it could print.
  std::unique_ptr<ChildProcess> startEmulator(const std::string& name = kEmulator) {
    return testing::launchProcessHelperNamed(programs.str(), name, {"sleep"});
  }
  std::optional<AssignmentSnapshot> assignmentOf(int64_t pid) {
    for (const AssignmentSnapshot& a : snapshot().assignments) {
      if (a.process.processId == pid) return a;
    }
    return std::nullopt;
  }
  std::string log() const { return testing::readServiceLog(data.str()); }
  std::string record() const { return data.file("host-requests.log"); }
  ChildProgram& program() { return *service_; }

  TempDir data, pipes, programs;

 private:
  std::map<std::string, std::optional<std::string>> extra_;
  testing::ScopedEnv pipeEnv_;
  std::unique_ptr<ChildProgram> service_;
  std::optional<ServicePipeClient> client_;
};

}  // namespace zundra::testing
