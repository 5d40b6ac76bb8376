// The two Windows programs as a user runs them (under Wine in CI): the service in console mode
// serving its named pipe to this program's pipe client until Shutdown, the same program started
// and stopped by the service control manager, and the proxy host answering its request lines on
// standard input.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "client/service_pipe_client.h"
#include "platform/win32/hidden_process.h"
#include "platform/win32/system_error.h"
#include "support/log_reader.h"
#include "support/service_control.h"
#include "support/temp_dir.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;
using platform::Narrow;
using platform::UniqueHandle;
using platform::Wide;

constexpr std::string_view kBanner = "ZUNDRA2 服务控制台模式正在运行。按 Ctrl+C 退出。";

// The build names the programs in Unix form, which Wine reads only relative to the current
// drive: the full Windows path.
std::string windowsPath(const std::string& path) {
  wchar_t buffer[MAX_PATH * 4];
  const DWORD n = ::GetFullPathNameW(Wide(path).c_str(), MAX_PATH * 4, buffer, nullptr);
  return n > 0 && n < MAX_PATH * 4 ? Narrow(std::wstring_view(buffer, n)) : path;
}

// This process's environment with `changes` applied ("" removes a variable).
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> merged;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::string text = Narrow(entry);
      const size_t eq = text.find('=', 1);  // "=C:=C:\..." entries start with '='
      if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : changes) {
    if (value.empty()) {
      merged.erase(name);
    } else {
      merged[name] = value;
    }
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : merged) entries.push_back(name + "=" + value);
  return entries;
}

// One end of an anonymous pipe for this process and the other, inheritable, for the child.
struct StreamPipe {
  UniqueHandle ours;
  UniqueHandle theirs;
};

StreamPipe makePipe(bool childReads) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, &inherit, 0)) return {};
  StreamPipe pipe{UniqueHandle(childReads ? write : read), UniqueHandle(childReads ? read : write)};
  ::SetHandleInformation(pipe.ours.get(), HANDLE_FLAG_INHERIT, 0);
  return pipe;
}

// A program of the build with its standard input and output on pipes (diagnostics on standard
// error go to the null device); killed if the test ends first.
class RunningProgram {
 public:
  // Data in `dataDir`, the machine's IPv6 state left alone, nothing inherited that ties the
  // program to another (a parent to outlive, a control pipe instead of standard input).
  RunningProgram(const std::string& program, const std::string& dataDir) {
    in_ = makePipe(true);
    out_ = makePipe(false);
    const std::vector<std::string> entries = environmentWith({{"ZUNDRA2_DATA_DIR", dataDir},
                                                              {"ZUNDRA_NO_IPV6_TOGGLE", "1"},
                                                              {"ZUNDRA2_PARENT_PID", ""},
                                                              {"ZUNDRA2_CONTROL_PIPE", ""}});
    platform::HiddenLaunch launch;
    launch.program = windowsPath(program);
    launch.environment = &entries;
    launch.stdinHandle = in_.theirs.get();
    launch.stdoutHandle = out_.theirs.get();
    auto started = platform::StartHidden(launch);
    in_.theirs.reset();
    out_.theirs.reset();
    if (!started) {
      error_ = started.error().text();
      return;
    }
    process_ = std::move(started->process);
  }
  ~RunningProgram() {
    if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(process_.get(), 1);
      ::WaitForSingleObject(process_.get(), INFINITE);
    }
  }

  bool started() const { return static_cast<bool>(process_); }
  const std::string& error() const { return error_; }

  bool writeLine(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    DWORD n = 0;
    return ::WriteFile(in_.ours.get(), text.data(), static_cast<DWORD>(text.size()), &n, nullptr) && n == text.size();
  }
  void closeInput() { in_.ours.reset(); }

  // Reads output until it holds `text` or the stream ends; whether it does.
  bool readUntil(std::string_view text) {
    while (output_.find(text) == std::string::npos) {
      char buffer[512];
      DWORD n = 0;
      if (!::ReadFile(out_.ours.get(), buffer, sizeof buffer, &n, nullptr) || n == 0) return false;
      output_.append(buffer, n);
    }
    return true;
  }
  // The next output line not yet taken, without its line end; "" once the stream ends.
  std::string nextLine() {
    if (!readUntil("\n")) return "";
    const size_t end = output_.find('\n');
    std::string line = output_.substr(0, end);
    output_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  const std::string& output() const { return output_; }

  // Waits for the end and returns the exit code.
  DWORD exitCode() {
    ::WaitForSingleObject(process_.get(), INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    return code;
  }

 private:
  StreamPipe in_;
  StreamPipe out_;
  UniqueHandle process_;
  std::string error_;
  std::string output_;
};

TEST(WindowsPrograms, ServiceConsoleAnswersItsPipeAndEndsOnShutdown) {
  testing::TempDir data;
  RunningProgram service(ZUNDRA_SERVICE_BINARY, data.str());
  ASSERT_TRUE(service.started()) << service.error();
  ASSERT_TRUE(service.readUntil(kBanner)) << service.output();
  {
    // A second copy in the same session finds the session's mutex held: it ends at once with
    // exit code 0 and prints nothing.
    testing::TempDir otherData;
    RunningProgram second(ZUNDRA_SERVICE_BINARY, otherData.str());
    ASSERT_TRUE(second.started()) << second.error();
    EXPECT_FALSE(second.readUntil("\n"));
    EXPECT_EQ(second.output(), "");
    EXPECT_EQ(second.exitCode(), 0u);
  }

  {
    auto client = ServicePipeClient::connect(20s);
    ASSERT_TRUE(client.ok()) << client.error().text();
    client->setTimeout(60s);
    auto snapshot = client->GetSnapshot();
    ASSERT_TRUE(snapshot.ok()) << snapshot.error().text();
    EXPECT_TRUE(snapshot->success) << snapshot->message;
    ASSERT_NE(snapshot->snapshot, nullptr);
    EXPECT_TRUE(snapshot->snapshot->health.serviceHealthy);
    EXPECT_FALSE(snapshot->snapshot->settings.isActive);

    auto shutdown = client->Shutdown();
    ASSERT_TRUE(shutdown.ok()) << shutdown.error().text();
    EXPECT_TRUE(shutdown->success) << shutdown->message;
    EXPECT_EQ(shutdown->message, "服务正在退出。");
  }
  EXPECT_EQ(service.exitCode(), 0u);
  // Every background task ended when asked, the pipe listener included.
  const std::string log = testing::readServiceLog(data.str());
  EXPECT_NE(log.find("收到界面的优雅退出请求。"), std::string::npos) << log;
  EXPECT_NE(log.find("ZUNDRA2 服务已停止。"), std::string::npos) << log;
  EXPECT_EQ(log.find("后台任务未能在时限内结束。"), std::string::npos) << log;
  // Nothing serves the pipe any more.
  auto after = ServicePipeClient::connect();
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().is(ErrorKind::NotFound)) << after.error().text();
}

// The folders a service started by the control manager may keep its data in (it does not see
// this test's environment): ZUNDRA2 under ProgramData, or under the all-users profile, where
// Wine's control manager leaves out the ProgramData variable.
std::vector<std::filesystem::path> machineDataDirs() {
  std::vector<std::filesystem::path> dirs;
  for (const KNOWNFOLDERID& id : {FOLDERID_ProgramData, FOLDERID_Public}) {
    PWSTR folder = nullptr;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &folder))) dirs.push_back(std::filesystem::path(folder) / L"ZUNDRA2");
    ::CoTaskMemFree(folder);
  }
  return dirs;
}

// Every service log under those folders.
std::string machineServiceLog() {
  std::string log;
  for (const auto& dir : machineDataDirs()) log += testing::readServiceLog(dir.string());
  return log;
}

TEST(WindowsPrograms, ServiceModeRunsUnderTheControlManagerAndEndsOnStop) {
  for (const auto& dir : machineDataDirs()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  const std::wstring command = L"\"" + Wide(windowsPath(ZUNDRA_SERVICE_BINARY)) + L"\" --SERVICE";
  testing::InstalledService service(L"ZUNDRA2", command);
  ASSERT_TRUE(service.installed()) << platform::LastSystemError("CreateService").text();
  ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr)) << platform::LastSystemError("StartService").text();
  ASSERT_EQ(testing::waitForServiceState(service.get(), SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  SERVICE_STATUS status{};
  ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));

  {
    auto client = ServicePipeClient::connect(20s);
    ASSERT_TRUE(client.ok()) << client.error().text();
    client->setTimeout(60s);
    auto snapshot = client->GetSnapshot();
    ASSERT_TRUE(snapshot.ok()) << snapshot.error().text();
    EXPECT_TRUE(snapshot->success) << snapshot->message;
    // Only the control manager ends a service.
    auto shutdown = client->Shutdown();
    ASSERT_TRUE(shutdown.ok()) << shutdown.error().text();
    EXPECT_FALSE(shutdown->success);
    EXPECT_EQ(shutdown->errorCode, "SHUTDOWN_NOT_ALLOWED");
  }
  EXPECT_EQ(testing::waitForServiceState(service.get(), SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));

  ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &status))
      << platform::LastSystemError("ControlService").text();
  ASSERT_EQ(testing::waitForServiceState(service.get(), SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
  ASSERT_TRUE(::QueryServiceStatus(service.get(), &status));
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  const std::string log = machineServiceLog();
  EXPECT_NE(log.find("ZUNDRA2 服务正在启动。"), std::string::npos) << log;
  EXPECT_NE(log.find("ZUNDRA2 服务已停止。"), std::string::npos) << log;
  EXPECT_EQ(log.find("后台任务未能在时限内结束。"), std::string::npos) << log;
  auto after = ServicePipeClient::connect();
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().is(ErrorKind::NotFound)) << after.error().text();
}

TEST(WindowsPrograms, ProxyHostAnswersRequestLinesOnStandardInput) {
  testing::TempDir data;
  RunningProgram host(ZUNDRA_PROXY_HOST_BINARY, data.str());
  ASSERT_TRUE(host.started()) << host.error();
  struct Exchange {
    std::string request;
    std::string answerHolds;
  };
  const Exchange table[] = {
      {"{this is not json", R"("errorCode":"INVALID_REQUEST")"},
      {R"({"version":1,"requestId":"h1","command":5})", R"("requestId":"h1","success":false,"errorCode":"DRIVER_NOT_READY")"},
      {R"({"version":1,"requestId":"q","command":4,"processId":5})", R"("requestId":"q","success":true)"},
      {R"({"version":1,"requestId":"u8","command":8})", R"("requestId":"u8","success":false,"errorCode":"UNKNOWN_COMMAND")"},
  };
  for (const auto& e : table) {
    ASSERT_TRUE(host.writeLine(e.request));
    const std::string answer = host.nextLine();
    EXPECT_NE(answer.find(e.answerHolds), std::string::npos) << e.request << " -> " << answer;
  }
  // The end of its input is the end of the program.
  host.closeInput();
  EXPECT_EQ(host.exitCode(), 0u);
}

}  // namespace
}  // namespace zundra
