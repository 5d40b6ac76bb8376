#include "platform/spawn.h"

#include <windows.h>

#include <utility>

#include "platform/win32/hidden_process.h"
#include "platform/win32/system_error.h"

namespace zundra::platform {

// What a program killed on stop reports, as any other failing program would.
constexpr UINT kKilledExitCode = 1;

Result<int> RunHidden(std::stop_token stop, const std::string& program, const std::vector<std::string>& arguments) {
  // The job takes the program's own children along when it is killed.
  auto job = CreateKillOnCloseJob();
  if (!job) return job.error().wrap("fork/exec " + program);
  HiddenLaunch launch;
  launch.program = program;
  launch.arguments = arguments;
  launch.searchPath = true;
  launch.job = job->get();
  auto child = StartHidden(launch);
  if (!child) return child.error();

  UniqueHandle stopped(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stopped) return LastSystemError("CreateEvent");
  std::stop_callback onStop(stop, [&] { ::SetEvent(stopped.get()); });
  HANDLE waits[2] = {child->process.get(), stopped.get()};
  const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  if (woke == WAIT_OBJECT_0 + 1) {
    ::TerminateJobObject(job->get(), kKilledExitCode);
    ::WaitForSingleObject(child->process.get(), INFINITE);
  } else if (woke != WAIT_OBJECT_0) {
    return LastSystemError("wait");
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(child->process.get(), &code)) return LastSystemError("wait");
  return static_cast<int>(code);
}

}  // namespace zundra::platform
