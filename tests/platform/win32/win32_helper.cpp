// A small Windows program the platform tests start as a real child:
//   sleep                      waits until killed
//   spawn-sleeper              starts "sleep" as a supervised child, prints its id, waits
//   print-args ARGS...         prints each argument on a line of its own
//   exit CODE                  ends with that code
//   service NAME               runs as the service NAME until the control manager stops it
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/service_host.h"
#include "platform/system_paths.h"

namespace {

using namespace zundra::platform;

int spawnSleeper() {
  ChildProcess child(ExecutablePath().value_or(""), {"sleep"});
  if (auto started = child.Start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    return 2;
  }
  std::printf("%lld\n", static_cast<long long>(child.pid()));
  std::fflush(stdout);
  ::Sleep(INFINITE);
  return 0;
}

int runService(const std::string& name) {
  auto code = RunServiceDispatcher(name, [](const std::vector<std::string>&, ServiceChannel& channel) {
    channel.report({ServiceState::Running, kAcceptStop | kAcceptShutdown, 0, 0});
    while (auto request = channel.nextRequest()) {
      if (request->control == ServiceControl::Stop || request->control == ServiceControl::Shutdown) break;
      if (request->control == ServiceControl::Interrogate) channel.report(request->currentStatus);
    }
    channel.report({ServiceState::StopPending, 0, 0, 1000});
    channel.report({ServiceState::Stopped, 0, 0, 0});
    return ServiceExit{};
  });
  return code ? *code : 3;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 64;
  if (args[0] == "sleep") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (args[0] == "spawn-sleeper") return spawnSleeper();
  if (args[0] == "print-args") {
    for (size_t i = 1; i < args.size(); ++i) std::printf("%s\n", args[i].c_str());
    return 0;
  }
  if (args[0] == "exit" && args.size() > 1) return std::atoi(args[1].c_str());
  if (args[0] == "service" && args.size() > 1) return runService(args[1]);
  return 64;
}
