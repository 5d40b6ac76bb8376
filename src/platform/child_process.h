#pragma once
// A supervised child program: started without a window (standard input on the null device, in
// a process group of its own so console keys reach only its parent), optionally with its
// standard output and error captured, waited for with its exit code, and killed with its
// descendants. The child is reaped only by Wait, and KillTree never acts after that, so a kill
// can never reach an unrelated process that inherited the id.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "platform/environment.h"

namespace zundra::platform {

class ChildProcess {
 public:
  // `program` is started as it is (no search path), with no arguments beyond the list.
  ChildProcess(std::string program, std::vector<std::string> arguments);
  ~ChildProcess();  // closes what this side still holds; never kills the child
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Before Start. Empty: the parent's working folder.
  void SetWorkingDirectory(std::string directory);
  // Before Start. "NAME=value" entries; for a name given twice the later entry wins.
  void SetEnvironment(std::vector<std::string> entries);
  // Before Start: the child's standard output / error become readable here (the streams end
  // when every holder of their write side has ended). Not captured: the null device.
  Result<std::unique_ptr<ByteReader>> StdoutPipe();
  Result<std::unique_ptr<ByteReader>> StderrPipe();

  Status Start();
  int64_t pid() const { return pid_; }

  // Waits until the child has ended, reaps it and returns its exit code; -1 when the code
  // cannot be read (for example, it was ended by a signal). Later calls return the same.
  int Wait();
  // Kills the child and all its descendants unless the child has been reaped.
  void KillTree();

  struct Native;

 private:
  std::string program_;
  std::vector<std::string> arguments_;
  std::string workingDirectory_;
  std::vector<std::string> environment_;
  bool customEnvironment_ = false;
  int64_t pid_ = 0;
  std::unique_ptr<Native> native_;
  std::mutex reapMu_;  // orders the reap against KillTree
  bool reaped_ = false;
  int exitCode_ = -1;
};

}  // namespace zundra::platform
