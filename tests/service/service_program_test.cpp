// The run-mode decision and the service handler's conversation with the service manager,
// driven through a scripted channel.

#include "service/service_program.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <vector>

#include "support/temp_dir.h"

namespace zundra {
namespace {

using platform::ServiceControl;
using platform::ServiceState;
using platform::ServiceStatus;

TEST(ServiceModeTest, ServiceSwitchInAnyCaseAfterTheProgramName) {
  // A set INVOCATION_ID turns service mode on by itself, as the last check shows, so it is removed
  // first. Otherwise a test run started by systemd would make the false rows fail.
  testing::ScopedEnv noManager;
  noManager.unset("INVOCATION_ID");
  struct Case {
    std::vector<std::string> arguments;
    bool service;
  };
  // The switch has to be a whole argument, compared without case and at any position after the
  // first. "--service=1" and a bare "service" therefore do not count.
  const Case cases[] = {
      {{"Zundra.Service"}, false},
      {{"Zundra.Service", "--service"}, true},
      {{"Zundra.Service", "--SERVICE"}, true},
      {{"Zundra.Service", "-x", "--SerVice"}, true},
      {{"--service"}, false},  // the program name is never examined
      {{"Zundra.Service", "service"}, false},
      {{"Zundra.Service", "--service=1"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wantsServiceMode(c.arguments), c.service) << ::testing::PrintToString(c.arguments);
  }
  testing::ScopedEnv manager;
  // With the variable set, the program name alone is enough.
  manager.set("INVOCATION_ID", "5f1c0e0c6a4a4f6fb4d0c0d7a0a7e9a1");
  EXPECT_TRUE(wantsServiceMode({"Zundra.Service"}));
}

// Plays the service manager: it hands out the scripted requests in order and keeps each reported
// status for comparison.
class ScriptedChannel : public platform::ServiceChannel {
 public:
  explicit ScriptedChannel(std::deque<platform::ServiceChangeRequest> script) : script_(std::move(script)) {}
  std::optional<platform::ServiceChangeRequest> nextRequest() override {
    if (script_.empty()) return std::nullopt;  // the request source closed
    // Copied out first, because pop_front destroys the element.
    auto next = script_.front();
    script_.pop_front();
    return next;
  }
  void report(const ServiceStatus& status) override { reports.push_back(status); }
  std::vector<ServiceStatus> reports;

 private:
  std::deque<platform::ServiceChangeRequest> script_;
};

class ServiceHandlerTest : public ::testing::Test {
 protected:
  ServiceHandlerTest() {
    // The directories are members declared before env_, so their paths exist when this body runs.
    // The variables are in place before a test makes its handler.
    env_.set("ZUNDRA2_DATA_DIR", data_.str()).set("ZUNDRA2_PIPE_DIR", pipes_.str()).set("ZUNDRA_NO_IPV6_TOGGLE", "1");
  }
  testing::TempDir data_;
  testing::TempDir pipes_;
  testing::ScopedEnv env_;
};

TEST_F(ServiceHandlerTest, ReportsItsStatesAnswersInterrogateAndIgnoresOtherRequests) {
  const ServiceStatus startPending{ServiceState::StartPending, 0, 0, 15000};
  // Only the running state accepts controls; the pending and stopped states carry 0 there.
  const ServiceStatus running{ServiceState::Running, platform::kAcceptStop | platform::kAcceptShutdown, 0, 0};
  const ServiceStatus stopPending{ServiceState::StopPending, 0, 0, 15000};
  const ServiceStatus stopped{ServiceState::Stopped, 0, 0, 0};
  // What the manager believes the status to be; the handler echoes it unchanged.
  const ServiceStatus held{ServiceState::Running, 0x7, 3, 42};

  struct Case {
    const char* name;
    std::deque<platform::ServiceChangeRequest> script;
    std::vector<ServiceStatus> expected;
  };
  // In the first row Pause, Continue and ParamChange cause no report and Interrogate returns held.
  // Stop ends the conversation, so the second Interrogate stays unanswered: six requests give five
  // reports.
  const Case cases[] = {
      {"stop after pause, continue and interrogate",
       {{ServiceControl::Pause, running},
        {ServiceControl::Continue, running},
        {ServiceControl::ParamChange, running},
        {ServiceControl::Interrogate, held},
        {ServiceControl::Stop, running},
        {ServiceControl::Interrogate, held}},
       {startPending, running, held, stopPending, stopped}},
      {"shutdown", {{ServiceControl::Shutdown, running}}, {startPending, running, stopPending, stopped}},
      {"request source closes", {}, {startPending, running, stopPending, stopped}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChannel channel(c.script);
    serviceHandler handler;
    // Execute runs on this thread and returns after Stop, Shutdown or an empty script. All three
    // count as a normal end with exit code 0.
    const platform::ServiceExit exit = handler.Execute({"ZUNDRA2"}, channel);
    EXPECT_FALSE(exit.serviceSpecific);
    EXPECT_EQ(exit.exitCode, 0u);
    EXPECT_EQ(channel.reports, c.expected);
  }
}

}  // namespace
}  // namespace zundra
