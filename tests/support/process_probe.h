#pragma once
// Looking at real child processes from tests: start the helper program, read a process's
// scheduler state, wait for a condition or for a process to end.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "platform/process.h"
#include "support/child_process.h"
#include "support/eventually.h"

namespace zundra::testing {

// Starts the process helper and waits until it runs its own program (it prints its id then).
// Null when it cannot be started or does not answer.
inline std::unique_ptr<ChildProcess> startProcessHelper(const std::vector<std::string>& args,
                                                        const std::string& argv0 = {}) {
  auto child = ChildProcess::start(ZUNDRA_PROCESS_HELPER, args, argv0);
  if (child && child->readLine() != std::to_string(child->pid())) return nullptr;
  return child;
}

// Starts a copy of the process helper named `name` inside `dir` (copied once), the way an
// emulator's own program would run: the scanner knows it by that name whether or not the name
// ends in ".exe". Returns as soon as it is started, without waiting for its id line: a service
// that freezes a game it cannot assign may stop it before it prints. Null when it cannot start.
inline std::unique_ptr<ChildProcess> launchProcessHelperNamed(const std::string& dir, const std::string& name,
                                                              const std::vector<std::string>& args) {
  const std::string copy = (std::filesystem::path(dir) / name).string();
  std::error_code ec;
  if (!std::filesystem::exists(copy, ec) && !copyProgram(ZUNDRA_PROCESS_HELPER, copy)) return nullptr;
  return ChildProcess::start(copy, args);
}

// The same, waiting until it runs its own program (it prints its id then). Null as for
// startProcessHelper.
inline std::unique_ptr<ChildProcess> startProcessHelperNamed(const std::string& dir, const std::string& name,
                                                             const std::vector<std::string>& args) {
  auto child = launchProcessHelperNamed(dir, name, args);
  if (child && child->readLine() != std::to_string(child->pid())) return nullptr;
  return child;
}

// The state letter of /proc/<pid>/stat ('S' sleeping, 'T' stopped, ...), or '?' when unreadable.
inline char procState(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// Waits at most `limit` for the process to end.
inline bool endsWithin(int64_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::stop_source timer;
  std::jthread alarm([&](std::stop_token stop) {
    if (sleepFor(stop, limit)) timer.request_stop();
  });
  return platform::WaitForProcessExit(pid, timer.get_token());
}

}  // namespace zundra::testing
