#pragma once
// Real child processes for tests and benchmarks on Linux hosts: started with pipes on their
// standard input and output, killed and reaped by the owner.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zundra::testing {

class ChildProcess {
 public:
  // Runs `program` with `args` (argv[0] is `argv0`, or `program` when empty). Null when the
  // program cannot be started.
  static std::unique_ptr<ChildProcess> start(const std::string& program, const std::vector<std::string>& args,
                                             const std::string& argv0 = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int64_t pid() const { return pid_; }
  // One line of the child's output without its line feed; nullopt on end of output or time-out.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool writeLine(std::string_view line);
  // Sends SIGKILL (not reaped).
  void kill();
  // Reaps the child: its exit code, or minus the signal that ended it.
  int wait();
  bool reaped() const { return reaped_; }

 private:
  ChildProcess() = default;
  int64_t pid_ = 0;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  bool reaped_ = false;
};

// This test process's id.
int64_t currentProcessId();

}  // namespace zundra::testing
