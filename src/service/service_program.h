#pragma once
// The service program's entry: one copy per session, the run mode (service manager or console),
// and the runtime's life from creation to Close. Everything the service does happens in the
// runtime; this file owns only the exit codes and the few texts the program prints itself.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/service_host.h"

namespace zundra {

class ServiceRuntime;
class TaskGroup;

inline constexpr std::string_view kServiceName = "ZUNDRA2";

// `arguments` as the program received them, the program name first. Returns the exit code.
int RunServiceProgram(const std::vector<std::string>& arguments);

// "--service" in any letter case after the program name, or started by the service manager.
bool wantsServiceMode(const std::vector<std::string>& arguments);
// Runs until Ctrl+C, the Shutdown command or the end of the watched parent; the exit code.
int runConsole();
// Ends the program through RequestShutdown once the process named by ZUNDRA2_PARENT_PID ends;
// the watch is a task of `tasks` and ends with it. Fails when the task cannot start.
Status watchParentProcess(const std::shared_ptr<ServiceRuntime>& runtime, TaskGroup& tasks);

// The service's main routine under the service manager.
class serviceHandler {
 public:
  platform::ServiceExit Execute(const std::vector<std::string>& arguments, platform::ServiceChannel& channel);
};

}  // namespace zundra
