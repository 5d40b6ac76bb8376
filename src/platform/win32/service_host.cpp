/*
 * Runs the program as a Windows service, tells whether it was started as one, and relays Ctrl+C in
 * a console. The dispatcher call blocks while the system runs serviceMain on another thread;
 * controls go into the channel through handleControl, and status reports come back out through
 * StatusSink. The two paths share the process-wide gDispatch, set for the length of the dispatcher
 * call. Console interrupts are separate: one listener at a time, with a mutex guarding the pointer
 * to its callback.
 */
#include "platform/service_host.h"

#include <windows.h>
#include <tlhelp32.h>

#include <mutex>

#include "base/failure.h"
#include "platform/queued_service_channel.h"
#include "platform/win32/system_error.h"
#include "platform/win32/unique_handle.h"

namespace zundra::platform {
namespace {

// A Stopped report carries the service's exit; every report goes to SetServiceStatus.
struct StatusSink {
  SERVICE_STATUS_HANDLE handle = nullptr;
  ServiceExit exit;
  ServiceState last = ServiceState::StartPending;
  void operator()(const ServiceStatus& status) {
    // Recorded even without a handle, since serviceMain checks it to see whether Stopped was
    // already reported.
    last = status.state;
    SERVICE_STATUS native{};
    native.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    native.dwCurrentState = static_cast<DWORD>(status.state);
    native.dwControlsAccepted = status.accepts;
    native.dwCheckPoint = status.checkPoint;
    native.dwWaitHint = status.waitHintMs;
    // ERROR_SERVICE_SPECIFIC_ERROR sends the control manager to the second field: exit {true, 1}
    // is reported as that code with 1 beside it.
    native.dwWin32ExitCode = exit.serviceSpecific ? ERROR_SERVICE_SPECIFIC_ERROR : exit.exitCode;
    native.dwServiceSpecificExitCode = exit.serviceSpecific ? exit.exitCode : 0;
    if (handle != nullptr) ::SetServiceStatus(handle, &native);
  }
};

// The dispatcher's callbacks carry no context of ours: one service per process.
struct DispatchState {
  std::wstring name;
  ServiceMain main;
  StatusSink sink;
  // The lambda holds this object's address, so a DispatchState must stay where it was built.
  QueuedServiceChannel channel{[this](const ServiceStatus& status) { sink(status); }};
  std::optional<Error> failure;
};
// Null outside RunServiceDispatcher; serviceMain reads it because its signature has no context
// argument.
DispatchState* gDispatch = nullptr;

DWORD WINAPI handleControl(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* state = static_cast<DispatchState*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_PARAMCHANGE:
      // The control is passed on and the handler returns at once, leaving the work to the
      // service's main.
      state->channel.push(static_cast<ServiceControl>(control));
      return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  DispatchState& state = *gDispatch;
  SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(state.name.c_str(), handleControl, &state);
  // Without a handle no status can be reported, so the failure is left for RunServiceDispatcher to
  // return.
  if (handle == nullptr) {
    state.failure = LastSystemError("RegisterServiceCtrlHandlerEx");
    return;
  }
  state.sink.handle = handle;
  std::vector<std::string> arguments;
  for (DWORD i = 0; i < argc; ++i) arguments.push_back(Narrow(argv[i]));
  ServiceExit exit;
  // An exception must not escape into the system's calling code; it becomes the dispatcher's error
  // and a service-specific exit of 1.
  try {
    exit = state.main(arguments, state.channel);
  } catch (...) {
    state.failure = Error(currentFailureText());
    exit = ServiceExit{true, 1};
  }
  // The control manager learns the exit only through a Stopped report.
  state.sink.exit = exit;
  // The exit is stored first because the sink copies it into this report. A main that reported
  // nothing still has StartPending here, so Stopped is sent.
  if (state.sink.last != ServiceState::Stopped) state.channel.report(ServiceStatus{ServiceState::Stopped, 0, 0, 0});
}

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Console handlers run on a thread the system creates for each event.
std::mutex gInterruptMu;
// Points into the listening Relay, or is null; read and written under gInterruptMu.
std::function<void()>* gOnInterrupt = nullptr;

// FALSE hands the event to the next handler, by default the one that ends the process. The
// callback runs with the mutex held, so Stop waits for it to finish, and it must not call Listen
// or Stop itself.
BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard lock(gInterruptMu);
  if (gOnInterrupt == nullptr) return FALSE;
  try {
    (*gOnInterrupt)();
  } catch (...) {
  }
  return TRUE;
}

}  // namespace

bool RunningAsService() {
  // The control manager starts services in session 0 as children of services.exe.
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session) || session != 0) return false;
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  // The first pass finds the parent's pid and the second its name, because the parent's entry may
  // come before ours. A parent that has already exited gives false.
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == ::GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  }
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (parent != 0 && entry.th32ProcessID == parent) return lowerAscii(Narrow(entry.szExeFile)) == "services.exe";
  }
  return false;
}

struct ConsoleInterrupt::Relay {
  std::function<void()> onInterrupt;
  bool listening = false;
};

ConsoleInterrupt::ConsoleInterrupt() : relay_(std::make_unique<Relay>()) {}
ConsoleInterrupt::~ConsoleInterrupt() { Stop(); }

Status ConsoleInterrupt::Listen(std::function<void()> onInterrupt) {
  std::lock_guard lock(gInterruptMu);
  if (relay_->listening || gOnInterrupt != nullptr) return Error("console interrupt already listening");
  relay_->onInterrupt = std::move(onInterrupt);
  // The mutex is held from here until the pointer is set, so an early event waits for it. If
  // registration fails the pointer stays null and Listen can be tried again.
  if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) return LastSystemError("SetConsoleCtrlHandler");
  gOnInterrupt = &relay_->onInterrupt;
  relay_->listening = true;
  return okStatus();
}

// Does nothing when not listening, so the destructor may follow an explicit call.
void ConsoleInterrupt::Stop() {
  std::lock_guard lock(gInterruptMu);
  if (!relay_->listening) return;
  relay_->listening = false;
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  gOnInterrupt = nullptr;
}

Result<int> RunServiceDispatcher(std::string_view name, ServiceMain main) {
  DispatchState state{};
  state.name = Wide(name);
  state.main = std::move(main);
  gDispatch = &state;
  // The empty pair marks the end of the table.
  SERVICE_TABLE_ENTRYW table[] = {{state.name.data(), serviceMain}, {nullptr, nullptr}};
  const BOOL ran = ::StartServiceCtrlDispatcherW(table);
  // Read straight away, before another call can replace it.
  const DWORD err = ::GetLastError();
  gDispatch = nullptr;
  if (!ran) return SystemError("StartServiceCtrlDispatcher", static_cast<uint32_t>(err));
  if (state.failure) return *state.failure;
  // Zero says the dispatcher ran; the service's own exit code goes to the control manager.
  return 0;
}

}  // namespace zundra::platform
