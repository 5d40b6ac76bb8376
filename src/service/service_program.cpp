#include "service/service_program.h"

#include <iostream>
#include <stop_token>
#include <utility>

#include "base/go_format.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "contracts/service_protocol.h"
#include "platform/environment.h"
#include "platform/open_file_limit.h"
#include "platform/process.h"
#include "platform/runtime_dir.h"
#include "platform/single_instance.h"
#include "service/file_logger.h"
#include "service/service_runtime.h"

namespace zundra {

namespace {

constexpr uint32_t kPendingWaitHintMs = 15000;

void printFailure(std::string_view prefix, const Error& error) {
  std::cerr << prefix << ' ' << error.text() << std::endl;
}

}  // namespace

int RunServiceProgram(const std::vector<std::string>& arguments) {
  // Pipe clients and the proxy host's channel hold descriptors; the usual soft limit is far
  // below what the system allows.
  if (auto raised = platform::RaiseOpenFileLimit(); !raised) printFailure("提高打开文件数上限失败:", raised.error());
  // The lock file and the pipes live in the pipe directory: a directory others could write to
  // would let them stand in for this service, so it does not start at all.
  if (auto directory = platform::PipeDirectory(); !directory) {
    FileLogger().Fail("服务无法启动。", directory.error());
    printFailure("服务无法启动:", directory.error());
    return 1;
  }
  platform::SingleInstance instance;
  auto acquired = platform::AcquireSingleInstance(SingletonName);
  if (acquired) {
    instance = std::move(*acquired);
  } else if (platform::isAnotherInstanceRunning(acquired.error())) {
    return 0;
  } else {
    // Better a second copy than no service at all.
    printFailure("单实例检查失败:", acquired.error());
  }

  if (!wantsServiceMode(arguments)) return runConsole();

  serviceHandler handler;
  auto dispatched = platform::RunServiceDispatcher(
      kServiceName, [&handler](const std::vector<std::string>& serviceArguments, platform::ServiceChannel& channel) {
        return handler.Execute(serviceArguments, channel);
      });
  if (!dispatched) {
    printFailure("服务运行失败:", dispatched.error());
    return 1;
  }
  instance.Release();
  return *dispatched;
}

bool wantsServiceMode(const std::vector<std::string>& arguments) {
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (equalsIgnoreCase(arguments[i], "--service")) return true;
  }
  return platform::RunningAsService();
}

int runConsole() {
  auto created = NewServiceRuntime();
  if (!created) {
    printFailure("初始化服务失败:", created.error());
    return 1;
  }
  std::shared_ptr<ServiceRuntime> runtime = std::move(*created);
  runtime->EnableRemoteShutdown();

  std::stop_source interrupted;
  platform::ConsoleInterrupt interrupt;
  // Without the listener the keys keep their default meaning and simply end the process.
  (void)interrupt.Listen([&interrupted] { interrupted.request_stop(); });

  // Declared after the runtime, so the watch is stopped and joined before the runtime goes.
  auto reportFailure = [&runtime](const std::string& failure) {
    runtime->logger().Fail(goFormat("后台任务发生未处理异常: %v", failure));
  };
  TaskGroup watch(reportFailure);
  (void)runtime->Start(interrupted.get_token());
  if (Status watching = watchParentProcess(runtime, watch); !watching) reportFailure(watching.error().text());
  std::cout << "ZUNDRA2 服务控制台模式正在运行。按 Ctrl+C 退出。" << std::endl;

  runtime->ShutdownSignal().wait(interrupted.get_token());
  interrupt.Stop();
  runtime->Close();
  return 0;
}

Status watchParentProcess(const std::shared_ptr<ServiceRuntime>& runtime, TaskGroup& tasks) {
  const std::string text = trim(platform::GetEnvOrEmpty("ZUNDRA2_PARENT_PID"));
  if (text.empty()) return okStatus();
  const auto pid = parseInt64(text);
  if (!pid || *pid < 1) return okStatus();
  return tasks.spawn([runtime, parent = *pid](std::stop_token stop) {
    if (platform::WaitForProcessExit(parent, stop)) runtime->RequestShutdown();
  });
}

platform::ServiceExit serviceHandler::Execute(const std::vector<std::string>&, platform::ServiceChannel& channel) {
  using platform::ServiceControl;
  using platform::ServiceState;
  channel.report({ServiceState::StartPending, 0, 0, kPendingWaitHintMs});

  auto created = NewServiceRuntime();
  if (!created) return {true, 1};
  std::shared_ptr<ServiceRuntime> runtime = std::move(*created);
  // Only the service manager ends the service: its stop token never fires and remote shutdown
  // stays off.
  (void)runtime->Start(std::stop_token());
  channel.report({ServiceState::Running, platform::kAcceptStop | platform::kAcceptShutdown, 0, 0});

  bool stopping = false;
  while (!stopping) {
    auto request = channel.nextRequest();
    if (!request) break;
    switch (request->control) {
      case ServiceControl::Stop:
      case ServiceControl::Shutdown:
        stopping = true;
        break;
      case ServiceControl::Interrogate:
        channel.report(request->currentStatus);
        break;
      default:
        break;
    }
  }

  channel.report({ServiceState::StopPending, 0, 0, kPendingWaitHintMs});
  runtime->Close();
  channel.report({ServiceState::Stopped, 0, 0, 0});
  return {false, 0};
}

}  // namespace zundra
