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
  // Runs `program` with `args` (argv[0] is `argv0`, or `program` when empty) and this process's
  // environment. Null when the program cannot be started. With `runAsUid` >= 0 (this process
  // being root) the child runs as that user and group instead; it exits with 126 when it cannot
  // become them. The child's error output goes to `errorFile` when given (created or truncated),
  // else to this process's.
  static std::unique_ptr<ChildProcess> start(const std::string& program, const std::vector<std::string>& args,
                                             const std::string& argv0 = {}, int runAsUid = -1,
                                             const std::string& errorFile = {});
  // The same, under the process id `pid` (needs the right to choose ids, i.e. root; null
  // otherwise or when the id is taken). Lets tests reuse the id of an ended process.
  static std::unique_ptr<ChildProcess> startWithId(int64_t pid, const std::string& program,
                                                   const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int64_t pid() const { return pid_; }
  // One line of the child's output without its line feed; nullopt on end of output or time-out.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool writeLine(std::string_view line);
  // Writes the bytes as they are.
  bool writeRaw(std::string_view data);
  // Closes the child's standard input: it reads the end of input.
  void closeInput();
  // The rest of the child's output up to its end (or the time-out), lines not yet read included.
  std::string readRest(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Sends SIGKILL (not reaped).
  void kill();
  // Reaps the child: its exit code, or minus the signal that ended it.
  int wait();
  bool reaped() const { return reaped_; }

 private:
  ChildProcess() = default;
  static std::unique_ptr<ChildProcess> adopt(int64_t pid, int in, int out);
  int64_t pid_ = 0;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  bool reaped_ = false;
};

// Copies the program file `from` to `to` (replacing it) ready to run. The copy is written
// under a close-on-exec descriptor to a side name and renamed into place, so a child that
// another thread of this process starts meanwhile does not keep it open for writing, which
// would make starting the copy fail with "text file busy".
bool copyProgram(const std::string& from, const std::string& to);

// This test process's id.
int64_t currentProcessId();

// The uid of the "nobody" user, or -1 when the machine has none.
int nobodyUid();

}  // namespace zundra::testing
