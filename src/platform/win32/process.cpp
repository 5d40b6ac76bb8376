/*
 * Lists the running processes, reads one process's name and command line, and ends, suspends,
 * resumes or waits for a process by its id. A listing yields the cheap facts first; the command
 * line is fetched separately from such a fact. Every entry that takes a pid opens its own
 * short-lived handle with the rights that step needs. A pid that is out of range or cannot be
 * opened gives an empty handle, which callers turn into an empty result, false, or an immediate
 * return.
 */
#include "platform/process.h"
#include "platform/process_listing.h"

#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <climits>
#include <vector>

#include "platform/win32/process_command_line.h"
#include "platform/win32/system_error.h"
#include "platform/win32/unique_handle.h"

namespace zundra::platform {
namespace {

// 100 ns intervals from 0001-01-01 to 1601-01-01, where FILETIME counts from.
constexpr int64_t kFileTimeEpochTicks = 504911232000000000LL;

// The range keeps the later cast to DWORD exact: 4294967300 would otherwise wrap to pid 4.
bool validPid(int64_t pid) { return pid >= 1 && pid <= UINT32_MAX; }

UniqueHandle openProcess(int64_t pid, DWORD access) {
  if (!validPid(pid)) return UniqueHandle();
  return UniqueHandle(::OpenProcess(access, FALSE, static_cast<DWORD>(pid)));
}

// Returns 0 when the time is unknown. A FILETIME of 10000000, one second into 1601, becomes
// 504911232010000000.
int64_t creationTicks(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  const int64_t fileTime = (static_cast<int64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return fileTime == 0 ? 0 : fileTime + kFileTimeEpochTicks;
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Suspending and resuming a whole process is ntdll's; looked up once.
using ProcessControl = LONG(NTAPI*)(HANDLE);
// A missing export gives null, which controlLiveProcess reports as false.
ProcessControl ntdllEntry(const char* name) {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr ? nullptr : reinterpret_cast<ProcessControl>(reinterpret_cast<void*>(::GetProcAddress(ntdll, name)));
}

ProcessControl suspendEntry() {
  static const ProcessControl entry = ntdllEntry("NtSuspendProcess");
  return entry;
}

ProcessControl resumeEntry() {
  static const ProcessControl entry = ntdllEntry("NtResumeProcess");
  return entry;
}

bool controlLiveProcess(int64_t pid, ProcessControl call) {
  if (call == nullptr) return false;
  UniqueHandle h = openProcess(pid, PROCESS_SUSPEND_RESUME | SYNCHRONIZE);
  // An exited process keeps its object while someone holds a handle, so opening it proves nothing.
  // The zero-length wait, which needs SYNCHRONIZE, tells whether it has ended.
  if (!h || ::WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0) return false;
  return call(h.get()) >= 0;
}

}  // namespace

Result<std::vector<ProcessFacts>> listProcessFacts() {
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return LastSystemError("CreateToolhelp32Snapshot");
  PROCESSENTRY32W entry{};
  // Process32First fails unless the size is filled in beforehand.
  entry.dwSize = sizeof entry;
  std::vector<ProcessFacts> facts;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    // Pid 0 is the system's idle process, which cannot be opened.
    if (entry.th32ProcessID == 0) continue;
    ProcessFacts f;
    f.processId = entry.th32ProcessID;
    f.parentProcessId = entry.th32ParentProcessID;
    f.imageProbe = Narrow(entry.szExeFile);
    // A process that refuses the handle is still listed, without a creation time read from it.
    if (UniqueHandle h = openProcess(f.processId, PROCESS_QUERY_LIMITED_INFORMATION)) f.creationTicks = creationTicks(h.get());
    facts.push_back(std::move(f));
  }
  return facts;
}

// Toolhelp reads every fact afresh on each call.
Result<std::vector<ProcessFacts>> listCurrentProcessFacts() { return listProcessFacts(); }

ProcessDetails readProcessDetails(const ProcessFacts& facts) {
  ProcessDetails details;
  details.processName = baseName(facts.imageProbe);
  // Reading the parameter block needs the wider rights; with the limited handle just the direct
  // query is tried.
  if (UniqueHandle h = openProcess(facts.processId, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ)) {
    details.commandLine = ReadCommandLine(h.get());
  } else if (UniqueHandle limited = openProcess(facts.processId, PROCESS_QUERY_LIMITED_INFORMATION)) {
    details.commandLine = CommandLineByQuery(limited.get()).value_or(std::string());
  }
  return details;
}

std::string ProcessName(int64_t pid) {
  UniqueHandle h = openProcess(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!h) return {};
  wchar_t path[MAX_PATH * 4];
  DWORD size = MAX_PATH * 4;
  // On input size is the buffer's capacity, on output the length without the terminator, hence the
  // explicit length in the view.
  if (!::QueryFullProcessImageNameW(h.get(), 0, path, &size)) return {};
  // The image's file name, as the snapshot's Toolhelp entry names it.
  return baseName(Narrow(std::wstring_view(path, size)));
}

void terminateProcess(int64_t pid) {
  if (UniqueHandle h = openProcess(pid, PROCESS_TERMINATE)) ::TerminateProcess(h.get(), 1);
}

bool SuspendProcess(int64_t pid) { return controlLiveProcess(pid, suspendEntry()); }

bool ResumeProcess(int64_t pid) { return controlLiveProcess(pid, resumeEntry()); }

void WaitForProcessExit(int64_t pid) {
  if (UniqueHandle h = openProcess(pid, SYNCHRONIZE)) ::WaitForSingleObject(h.get(), INFINITE);
}

// False means the stop ended the wait. If both handles are signalled the lower index wins, so an
// exit beats a simultaneous stop.
bool WaitForProcessExit(int64_t pid, std::stop_token stop) {
  UniqueHandle h = openProcess(pid, SYNCHRONIZE);
  if (!h) return true;
  UniqueHandle stopped(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stopped) return true;
  // A stop requested earlier runs the callback right here. Declared after the event, it is
  // destroyed first, so SetEvent cannot reach a closed handle.
  std::stop_callback onStop(stop, [&] { ::SetEvent(stopped.get()); });
  HANDLE waits[2] = {h.get(), stopped.get()};
  return ::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1;
}

}  // namespace zundra::platform
