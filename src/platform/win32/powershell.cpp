/*
 * Runs PowerShell scripts hidden and captures their output, and builds commands for others to
 * launch. RunPowerShell starts the child in a kill-on-close job with its output on a pipe; while
 * the calling thread drains that pipe, a watchdog thread ends the job if the child outlasts its
 * time. The command builders run nothing and return a program path with arguments. DisableIPv6With
 * takes the runner as a parameter and reduces its output to one line.
 */
#include "platform/win32/powershell.h"

#include <windows.h>

#include <thread>

#include "base/strings.h"
#include "platform/win32/hidden_process.h"
#include "platform/win32/system_error.h"

namespace zundra::platform {
namespace {

constexpr DWORD kScriptTimeLimitMs = 30'000;
constexpr std::string_view kUtf8Output =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; $OutputEncoding = [System.Text.Encoding]::UTF8; ";

}  // namespace

Result<std::string> RunPowerShell(const std::string& script) {
  auto job = CreateKillOnCloseJob();
  if (!job) return job.error();
  // Both ends start inheritable, then the read end is withdrawn so that the child holds just the
  // write end.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readSide = nullptr;
  HANDLE writeSide = nullptr;
  if (!::CreatePipe(&readSide, &writeSide, &inherit, 0)) return LastSystemError("pipe");
  UniqueHandle output(readSide);
  UniqueHandle childOutput(writeSide);
  ::SetHandleInformation(readSide, HANDLE_FLAG_INHERIT, 0);

  HiddenLaunch launch;
  launch.program = "powershell.exe";
  launch.arguments = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                      std::string(kUtf8Output) + script};
  launch.searchPath = true;
  launch.stdoutHandle = childOutput.get();
  launch.job = job->get();
  auto child = StartHidden(launch);
  // The child has its own copy by now. While this one stayed open, the read loop would never see
  // the end of the stream.
  childOutput.reset();
  if (!child) return child.error();

  // The time limit ends the job, which ends the output stream the loop below reads.
  bool timedOut = false;
  std::thread watchdog([&] {
    if (::WaitForSingleObject(child->process.get(), kScriptTimeLimitMs) == WAIT_TIMEOUT) {
      timedOut = true;
      ::TerminateJobObject(job->get(), 1);
    }
  });
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(output.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
  ::WaitForSingleObject(child->process.get(), INFINITE);
  // Joined first, because the watchdog writes timedOut and refers to locals here.
  watchdog.join();
  // Checked before the exit code, since a terminated job gives code 1 and would pass for a script
  // failure.
  if (timedOut) return Error("powershell: killed after 30 s", ErrorKind::Timeout);
  DWORD code = 0;
  if (!::GetExitCodeProcess(child->process.get(), &code)) return LastSystemError("powershell");
  if (code != 0) return Error("powershell: exit status " + std::to_string(code));
  return text;
}

const std::string& IPv6ToggleScript() {
  // Prints OFF| when no adapter qualifies. Otherwise an adapter that fails is left out of the
  // list: with Ethernet done and Wi-Fi refused, the output is DISABLED|Ethernet.
  static const std::string script =
      "$ErrorActionPreference = 'SilentlyContinue'\n"
      "$targets = @(Get-NetAdapterBinding -ComponentID ms_tcpip6 -ErrorAction SilentlyContinue | Where-Object { "
      "$_.Enabled -and $_.Name -notlike '*Loopback*' } | ForEach-Object { $_.Name })\n"
      "if ($targets.Count -eq 0) { Write-Output 'OFF|'; exit 0 }\n"
      "$done = @()\n"
      "foreach ($name in $targets) {\n"
      "  try { Disable-NetAdapterBinding -Name $name -ComponentID ms_tcpip6 -ErrorAction Stop; $done += $name } catch {}\n"
      "}\n"
      "Write-Output ('DISABLED|' + ($done -join ','))";
  return script;
}

namespace {

// The Windows system folder (System32), as the system reports it.
std::string systemFolder() {
  wchar_t buffer[MAX_PATH + 1] = {0};
  const UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH + 1);
  // A buffer that is too small makes the call return the size needed, so a result above MAX_PATH
  // is a failure like 0.
  return n > 0 && n <= MAX_PATH ? Narrow(std::wstring_view(buffer, n)) : R"(C:\Windows\System32)";
}

SystemCommand powershellCommand(std::string command) {
  return {systemFolder() + R"(\WindowsPowerShell\v1.0\powershell.exe)",
          {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", std::move(command)}};
}

// 'text' with every single quote inside doubled, as PowerShell reads a literal string.
std::string singleQuoted(const std::string& text) {
  // Bob's LAN becomes 'Bob''s LAN', so the name stays one string inside the script.
  std::string out = "'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

}  // namespace

SystemCommand SocketCatalogueResetCommand() { return {systemFolder() + R"(\netsh.exe)", {"winsock", "reset"}}; }

SystemCommand EnableIPv6Command(const std::string& name) {
  // 'Stop' turns a failure into a terminating error, so the exit code shows it.
  return powershellCommand("$ErrorActionPreference = 'Stop'; Enable-NetAdapterBinding -Name " + singleQuoted(name) +
                           " -ComponentID ms_tcpip6");
}

SystemCommand EnableIPv6OnActiveAdaptersCommand() {
  return powershellCommand("Get-NetAdapter -Physical | Where-Object Status -eq 'Up' | Enable-NetAdapterBinding -ComponentID ms_tcpip6");
}

Result<std::string> DisableIPv6With(const ScriptRunner& run) {
  auto output = run(IPv6ToggleScript());
  if (!output) return output.error();
  const std::string& text = *output;
  // The cut drops the first newline and what follows; with no newline, find gives npos and the
  // whole text is kept.
  return trim(std::string_view(text).substr(0, text.find('\n')));
}

}  // namespace zundra::platform
