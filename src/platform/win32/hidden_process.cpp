/*
 * Launches a program with no visible window and returns its process handle and id. StartHidden
 * turns the launch record into one quoted command line, three standard streams and an optional
 * environment block, then creates the process suspended so that it can join a job before its first
 * instruction. If joining fails the child is terminated, so the caller gets either a resumed
 * process or an error.
 */
#include "platform/win32/hidden_process.h"

#include <algorithm>

#include "platform/win32/system_error.h"

namespace zundra::platform {
namespace {

UniqueHandle openNullDevice(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return UniqueHandle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
}

// Builds the layout CreateProcessW expects, each entry ended by a NUL and the list by one more:
// A=1 and B=2 become A=1\0B=2\0\0.
std::wstring environmentBlock(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const auto& e : entries) {
    block.append(Wide(e));
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

bool namesFolder(std::string_view program) { return program.find_first_of("\\/:") != std::string_view::npos; }

}  // namespace

std::wstring QuoteArgument(std::wstring_view argument) {
  // An empty argument must be quoted, or it would vanish from the command line and shift those
  // after it.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(argument);
  std::wstring out = L"\"";
  // Counts a run of backslashes still held back, as their number depends on what follows: for a\"b
  // the run of one becomes three, then the quote.
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count literally unless a quote follows them.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

Result<HiddenProcess> StartHidden(const HiddenLaunch& launch) {
  std::wstring commandLine = QuoteArgument(Wide(launch.program));
  for (const auto& a : launch.arguments) commandLine.append(L" ").append(QuoteArgument(Wide(a)));

  UniqueHandle nullIn;
  if (launch.stdinHandle == nullptr) nullIn = openNullDevice(GENERIC_READ);
  UniqueHandle nullOut;
  if (launch.stdoutHandle == nullptr || launch.stderrHandle == nullptr) nullOut = openNullDevice(GENERIC_WRITE);
  HANDLE streams[3] = {launch.stdinHandle ? launch.stdinHandle : nullIn.get(), launch.stdoutHandle ? launch.stdoutHandle : nullOut.get(),
                       launch.stderrHandle ? launch.stderrHandle : nullOut.get()};

  // Only the three stream handles are inherited, whatever else this process holds.
  SIZE_T attributeSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::vector<unsigned char> attributeStorage(attributeSize);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize)) {
    return LastSystemError("fork/exec " + launch.program);
  }
  // The attribute list keeps a pointer to this array, so it must live until the process is
  // created. Nulls and repeats are left out: with stdout and stderr both unset, the null device
  // fills two streams but takes one entry.
  HANDLE unique[3];
  size_t count = 0;
  for (HANDLE h : streams) {
    if (h != nullptr && std::find(unique, unique + count, h) == unique + count) unique[count++] = h;
  }
  ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, unique, count * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = streams[0];
  startup.StartupInfo.hStdOutput = streams[1];
  startup.StartupInfo.hStdError = streams[2];
  startup.lpAttributeList = attributes;

  std::wstring environment;
  if (launch.environment != nullptr) environment = environmentBlock(*launch.environment);
  const std::wstring application = Wide(launch.program);
  const std::wstring directory = Wide(launch.workingDirectory);
  // With a search, the application name is null and CreateProcessW finds the program from the
  // quoted first word of the command line.
  const bool search = launch.searchPath && !namesFolder(launch.program);

  PROCESS_INFORMATION info{};
  const DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                      EXTENDED_STARTUPINFO_PRESENT;
  const BOOL started = ::CreateProcessW(search ? nullptr : application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        flags, launch.environment ? environment.data() : nullptr,
                                        directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &info);
  // Read before the cleanup call, which could overwrite it.
  const DWORD startError = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!started) return SystemError("fork/exec " + launch.program, static_cast<uint32_t>(startError));

  UniqueHandle thread(info.hThread);
  HiddenProcess out{UniqueHandle(info.hProcess), static_cast<int64_t>(info.dwProcessId)};
  if (launch.job != nullptr && !::AssignProcessToJobObject(launch.job, out.process.get())) {
    // The child is still suspended here, so it ends without having run.
    const DWORD err = ::GetLastError();
    ::TerminateProcess(out.process.get(), 1);
    return SystemError("fork/exec " + launch.program, static_cast<uint32_t>(err));
  }
  ::ResumeThread(thread.get());
  return out;
}

Result<UniqueHandle> CreateKillOnCloseJob() {
  // Null attributes make the handle non-inheritable, so a child cannot hold the job open.
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return LastSystemError("CreateJobObject");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return LastSystemError("SetInformationJobObject");
  }
  return job;
}

}  // namespace zundra::platform
