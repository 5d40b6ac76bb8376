/*
 * Starts a program with posix_spawn, optionally captures its output through pipes, and collects
 * its exit code. The pipe methods must be called before Start, which hands their write sides to
 * the child and then closes the parent's copies; an output that was not captured goes to
 * /dev/null. Start records the pid and a pidfd, and Wait blocks on these before it reaps the child
 * under a lock and keeps the code for later calls.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/posix/system_error.h"

namespace zundra::platform {

namespace {

// The read side of a captured output stream.
class OutputReader final : public ByteReader {
 public:
  explicit OutputReader(int fd) : fd_(fd) {}
  ~OutputReader() override { ::close(fd_); }
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  Result<size_t> read(std::span<uint8_t> buffer) override {
    // A zero-byte read from the system also returns 0, which the loop below would take for the end
    // of the stream.
    if (buffer.empty()) return size_t{0};
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return endOfStream();
      if (errno != EINTR) return SystemError("read", errno);
    }
  }

 private:
  int fd_;
};

// Leaves -1 behind, so closing twice does nothing and cannot hit a descriptor number that was
// reused in between.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct ChildProcess::Native {
  int pidfd = -1;
  int childStdout = -1;  // write sides handed to the child, closed here once it runs
  int childStderr = -1;
  ~Native() {
    closeFd(pidfd);
    closeFd(childStdout);
    closeFd(childStderr);
  }
};

ChildProcess::ChildProcess(std::string program, std::vector<std::string> arguments)
    : program_(std::move(program)), arguments_(std::move(arguments)), native_(std::make_unique<Native>()) {}

ChildProcess::~ChildProcess() = default;

namespace {

// A pipe whose write side the child gets as `childEnd` and whose read side is returned.
Result<std::unique_ptr<ByteReader>> capturePipe(int& childEnd) {
  int fds[2];
  // Close-on-exec keeps both ends out of spawned programs; the copy that Start makes with dup2
  // onto 1 or 2 does not carry the flag, so the child keeps that one.
  if (::pipe2(fds, O_CLOEXEC) != 0) return SystemError("pipe2", errno);
  closeFd(childEnd);
  childEnd = fds[1];
  return std::unique_ptr<ByteReader>(std::make_unique<OutputReader>(fds[0]));
}

}  // namespace

Result<std::unique_ptr<ByteReader>> ChildProcess::StdoutPipe() { return capturePipe(native_->childStdout); }

Result<std::unique_ptr<ByteReader>> ChildProcess::StderrPipe() { return capturePipe(native_->childStderr); }

Status ChildProcess::Start() {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return SystemError("posix_spawn", rc);
  if (int rc = posix_spawnattr_init(&attributes); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return SystemError("posix_spawn", rc);
  }
  // From here rc holds the first failure, and each later step runs only while it is 0, so success
  // and failure share the cleanup after the spawn.
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto routeOutput = [&](int captured, int target) {
    if (rc != 0) return;
    rc = captured >= 0 ? posix_spawn_file_actions_adddup2(&actions, captured, target)
                       : posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
  };
  routeOutput(native_->childStdout, 1);
  routeOutput(native_->childStderr, 2);
  if (rc == 0 && !workingDirectory_.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&actions, workingDirectory_.c_str());
  }
  // Its own process group (the terminal's Ctrl+C reaches only the service, which then stops
  // the child in order), default signal handling and nothing blocked.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attributes, 0);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }

  std::vector<std::string> argStrings{program_};
  argStrings.insert(argStrings.end(), arguments_.begin(), arguments_.end());
  // These pointers lead into the strings of argStrings, which must stay unchanged until
  // posix_spawn returns; envp depends on envStrings in the same way.
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = customEnvironment_ ? environment_ : CurrentEnvironment();
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  if (rc == 0) rc = ::posix_spawn(&pid, program_.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child holds its own copies now; ours would keep the streams from ever ending.
  closeFd(native_->childStdout);
  closeFd(native_->childStderr);
  if (rc != 0) return SystemError("fork/exec", program_, rc);

  pid_ = pid;
  // The child is not reaped before Wait, so this descriptor is certain to name it.
  native_->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return okStatus();
}

int ChildProcess::Wait() {
  {
    std::lock_guard lock(reapMu_);
    // Without a started child, or once it has been reaped, the stored code is returned at once.
    if (reaped_ || pid_ <= 0) return exitCode_;
  }
  // Blocks without holding reapMu_ and without reaping: the ended child keeps its pid until
  // waitpid below runs under the lock, so the number cannot pass to another process meanwhile.
  if (native_->pidfd >= 0) {
    pollfd p{native_->pidfd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  } else {
    // Used when no pidfd could be opened; WNOWAIT leaves the ended child in place for the waitpid
    // below.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
  std::lock_guard lock(reapMu_);
  // Two callers can wake for the same exit; the second finds the child reaped and takes the stored
  // code.
  if (reaped_) return exitCode_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  } while (r < 0 && errno == EINTR);
  // A child that calls exit(3) gives 3; one ended by a signal, or a failed waitpid, gives -1.
  exitCode_ = (r == static_cast<pid_t>(pid_) && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  reaped_ = true;
  return exitCode_;
}

}  // namespace zundra::platform
