// Process listing and control against real child programs.
#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/spawn.h"
#include "platform/win32/hidden_process.h"
#include "platform/win32/process_command_line.h"
#include "platform/win32/system_error.h"
#include "platform/win32/unique_handle.h"

namespace zundra::platform {
namespace {

using namespace std::chrono_literals;

// The helper as a Windows path (the build names it in Unix form, which Wine reads only
// relative to the current drive).
std::string windowsPath(const std::string& path) {
  wchar_t buffer[MAX_PATH * 4];
  const DWORD n = ::GetFullPathNameW(Wide(path).c_str(), MAX_PATH * 4, buffer, nullptr);
  // On success the result is the length without the terminator; when the buffer is too small it is
  // the size needed, and on failure 0. In both bad cases the path is returned as given.
  return n > 0 && n < MAX_PATH * 4 ? Narrow(std::wstring_view(buffer, n)) : path;
}

const std::string kHelper = windowsPath(ZUNDRA_WIN32_HELPER);

// Reads until the reader reports an error, which is also how the end of the stream arrives, so it
// does not return while the child holds its output open and silent.
std::string readAll(ByteReader& reader) {
  std::string out;
  uint8_t buffer[512];
  while (auto n = reader.read(buffer)) out.append(reinterpret_cast<char*>(buffer), *n);
  return out;
}

// True when the process ends within `limit`.
bool endsWithin(int64_t pid, std::chrono::milliseconds limit) {
  UniqueHandle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // A process that cannot be opened counts as ended, since it may be gone before this call.
  return !h || ::WaitForSingleObject(h.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

// How often the process's first thread is suspended, read by suspending it once more and
// giving that back; -1 when no thread of it can be opened.
int suspendCount(int64_t pid) {
  UniqueHandle threads(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!threads) return -1;
  THREADENTRY32 entry{};
  // The size must be set first, or Thread32First fails.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(threads.get(), &entry); more; more = ::Thread32Next(threads.get(), &entry)) {
    // A thread snapshot covers the whole system whatever process id it is given, so the owner has
    // to be checked here.
    if (entry.th32OwnerProcessID != static_cast<DWORD>(pid)) continue;
    UniqueHandle thread(::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
    if (!thread) continue;
    // SuspendThread returns the count from before its own suspension: 0 for a running thread, 1
    // for one suspended once. The resume that follows restores that count.
    const DWORD before = ::SuspendThread(thread.get());
    // This value means the suspension failed, so there is nothing to give back and another thread
    // is tried.
    if (before == static_cast<DWORD>(-1)) continue;
    ::ResumeThread(thread.get());
    return static_cast<int>(before);
  }
  return -1;
}

TEST(Win32Process, ArgumentsReachTheChildAsGivenAndItsOutputIsCaptured) {
  // The hard cases for command-line quoting: blanks, an inner quote, a trailing backslash,
  // backslashes right before a quote, and an empty argument that must not vanish.
  const std::vector<std::string> args = {"plain", "two words", "quote\"inside", "trailing\\", "back\\\\\"mix", ""};
  std::vector<std::string> all = {"print-args"};
  all.insert(all.end(), args.begin(), args.end());
  ChildProcess child(kHelper, all);
  auto out = child.StdoutPipe();
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(child.Start().ok());
  std::string expected;
  // The helper prints "\n", which its text-mode output turns into "\r\n"; the empty argument still
  // yields a line.
  for (const auto& a : args) expected += a + "\r\n";
  // Output is drained before Wait, because a child that fills the pipe would block and never exit.
  EXPECT_EQ(readAll(**out), expected);
  EXPECT_EQ(child.Wait(), 0);
}

TEST(Win32Process, ExitCodesAndStartFailures) {
  ChildProcess child(kHelper, {"exit", "7"});
  ASSERT_TRUE(child.Start().ok());
  EXPECT_EQ(child.Wait(), 7);
  // The exit code is kept, so a second Wait gives the same answer.
  EXPECT_EQ(child.Wait(), 7);

  ChildProcess missing(kHelper + ".missing.exe", {});
  auto started = missing.Start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text().rfind("fork/exec ", 0), 0u) << started.error().text();
}

TEST(Win32Process, SnapshotListsTheChildWithItsDetailsAndControlReachesIt) {
  ChildProcess child(kHelper, {"sleep", "marker-argument"});
  ASSERT_TRUE(child.Start().ok());
  const int64_t pid = child.pid();

  auto processes = CaptureProcesses();
  ASSERT_TRUE(processes.ok()) << processes.error().text();
  ASSERT_TRUE(processes->count(pid));
  const ProcessSnapshot& seen = processes->at(pid);
  EXPECT_EQ(seen.processName, "zundra_win32_helper.exe");
  // The helper is started directly by this process, with no shell in between.
  EXPECT_EQ(seen.parentProcessId, static_cast<int64_t>(::GetCurrentProcessId()));
  EXPECT_NE(seen.commandLine.find("sleep marker-argument"), std::string::npos) << seen.commandLine;
  // 100 ns ticks since 0001-01-01: a process started now lies after 2020.
  EXPECT_GT(seen.creationTimeUtcTicks, 637134336000000000LL);

  // The parameter block holds what the direct query answers, where the system has that query.
  UniqueHandle h(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid)));
  ASSERT_TRUE(h);
  auto fromBlock = CommandLineFromParameters(h.get());
  ASSERT_TRUE(fromBlock.has_value());
  EXPECT_EQ(*fromBlock, seen.commandLine);
  if (auto queried = CommandLineByQuery(h.get())) {
    EXPECT_EQ(*queried, *fromBlock);
  }

  // Suspending stops every thread of the process until it is resumed.
  EXPECT_EQ(suspendCount(pid), 0);
  // The count must go from 0 to 1 and back to 0: one suspension, undone by one resume.
  EXPECT_TRUE(SuspendProcess(pid));
  EXPECT_EQ(suspendCount(pid), 1);
  EXPECT_TRUE(ResumeProcess(pid));
  EXPECT_EQ(suspendCount(pid), 0);
  // The helper sleeps forever, so it must be killed before Wait; a killed child reports exit code
  // 1. After that, suspending and resuming its id both fail.
  child.KillTree();
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_FALSE(SuspendProcess(pid));
  EXPECT_FALSE(ResumeProcess(pid));
}

TEST(Win32Process, KillTreeReachesGrandchildren) {
  ChildProcess parent(kHelper, {"spawn-sleeper"});
  auto out = parent.StdoutPipe();
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(parent.Start().ok());
  uint8_t buffer[64];
  // The helper prints the grandchild's id in one flushed line and then sleeps, so one read is
  // enough; stoll stops at the line ending.
  auto n = (*out)->read(buffer);
  ASSERT_TRUE(n.ok());
  const int64_t grandchild = std::stoll(std::string(reinterpret_cast<char*>(buffer), *n));
  ASSERT_GT(grandchild, 0);
  KillTree(parent.pid());
  EXPECT_TRUE(endsWithin(grandchild, 10s));
  parent.Wait();
}

TEST(Win32Process, AChildNeverOutlivesTheProgramThatStartedIt) {
  ChildProcess parent(kHelper, {"spawn-sleeper"});
  auto out = parent.StdoutPipe();
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(parent.Start().ok());
  uint8_t buffer[64];
  auto n = (*out)->read(buffer);
  ASSERT_TRUE(n.ok());
  const int64_t grandchild = std::stoll(std::string(reinterpret_cast<char*>(buffer), *n));
  // Only the middle program is ended; its job closes with it and takes its child along.
  UniqueHandle middle(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(parent.pid())));
  ASSERT_TRUE(middle);
  ASSERT_TRUE(::TerminateProcess(middle.get(), 9));
  // The code 9 shows that the middle program ended through this call and not by itself.
  EXPECT_EQ(parent.Wait(), 9);
  EXPECT_TRUE(endsWithin(grandchild, 10s));
}

TEST(Win32Process, WaitsEndWithTheProcessOrTheStopToken) {
  ChildProcess child(kHelper, {"sleep"});
  ASSERT_TRUE(child.Start().ok());
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // The child never ends by itself, so only the stop request can finish this wait, and false
  // reports that the process is still running.
  EXPECT_FALSE(WaitForProcessExit(child.pid(), stop.get_token()));
  stopper.join();
  // The kill races with the wait below, which has to return whether the process ends before or
  // during it.
  std::thread killer([&] { child.KillTree(); });
  WaitForProcessExit(child.pid());
  killer.join();
  // Id 0 counts as already ended. The default token can never be stopped, so the true result
  // cannot come from a stop request.
  EXPECT_TRUE(WaitForProcessExit(0, std::stop_token()));
}

TEST(Win32Process, HiddenRunsReportExitCodesAndStopKillsThem) {
  auto code = RunHidden({}, kHelper, {"exit", "3"});
  ASSERT_TRUE(code.ok()) << code.error().text();
  EXPECT_EQ(*code, 3);

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto killed = RunHidden(stop.get_token(), kHelper, {"sleep"});
  stopper.join();
  ASSERT_TRUE(killed.ok());
  // A run ended by the stop token is still a success with a non-zero code; the error result is for
  // a program that could not be started.
  EXPECT_NE(*killed, 0);

  auto missing = RunHidden({}, "zundra-no-such-program.exe", {});
  EXPECT_FALSE(missing.ok());
}

TEST(Win32Process, QuotingRoundTripsThroughTheSystemsParser) {
  for (std::wstring arg : {L"", L"a", L"a b", L"a\"b", L"a\\", L"a\\\"b", L"\\\\server\\share\\", L"tab\there"}) {
    // The system parses the first word, the program name, by different rules, so a dummy one is
    // put in front and the argument is checked as the second. A count of 2 shows it was neither
    // split nor lost, even when empty.
    const std::wstring line = L"prog " + QuoteArgument(arg);
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_EQ(argc, 2) << Narrow(line);
    EXPECT_EQ(std::wstring(argv[1]), arg) << Narrow(line);
    ::LocalFree(argv);
  }
}

}  // namespace
}  // namespace zundra::platform
