/*
 * Starts Linux child processes with pipes on standard input and output, and copies program files
 * so that they can be run. Both ways of starting open a ChildPipes, launch the child on its ends,
 * close those ends in the parent and hand the remaining two to a ChildProcess, which owns them and
 * the process id. Output passes through one shared buffer, so line reads and a final read of the
 * rest can be mixed. The id may be signalled only until the child is reaped, which the destructor
 * does if nobody has.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/sched.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

extern char** environ;

namespace zundra::testing {
namespace {

// The two pipes of a child: its input (we write) and its output (we read).
struct ChildPipes {
  // -1 marks an end that was never opened; settle() skips it, so it also cleans up when only the
  // first pipe could be made.
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  bool open() {
    // A child that died must not take the test down when it writes to the child.
    static const bool ignorePipe = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignorePipe;
    // Close-on-exec keeps children started by other threads from inheriting these ends; a stray
    // copy of a write end would hold back the end of input or output. The copies dup2 makes on 0
    // and 1 lack the flag and survive the exec.
    return ::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0;
  }
  // After the start: the child's ends are closed here; ours too when the start failed.
  void settle(bool started) {
    // As long as the parent held out[1], reading the child's output would never reach its end.
    for (int fd : {in[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
    if (!started) {
      for (int fd : {in[1], out[0]}) {
        if (fd >= 0) ::close(fd);
      }
    }
  }
};

// The result points into `strings`, which must stay alive and unchanged until the exec; the
// closing null ends the argv list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// fork and exec for a child that runs as another user (posix_spawn cannot change the user).
int spawnAs(pid_t& pid, const std::string& program, char* const* argv, int in, int out, int uid,
            const std::string& errorFile) {
  // Looked up before the fork, since getpwuid is not async-signal-safe. A uid without an account
  // uses its own number as the group.
  const passwd* pw = ::getpwuid(static_cast<uid_t>(uid));
  const gid_t gid = pw != nullptr ? pw->pw_gid : static_cast<gid_t>(uid);
  pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0) ::_exit(127);
    if (!errorFile.empty()) {
      // Opened before the user changes, so the file is created with the parent's rights.
      int err = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (err < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    }
    // Groups go first: once setuid has given up root, the other two calls would be refused.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0) {
      ::_exit(126);
    }
    ::execve(program.c_str(), argv, environ);
    ::_exit(127);
  }
  // Success here means only that the fork worked; a failed exec shows up later as exit code 127.
  return 0;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::adopt(int64_t pid, int in, int out) {
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->in_ = in;
  child->out_ = out;
  return child;
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                                                  const std::string& argv0, int runAsUid,
                                                  const std::string& errorFile) {
  ChildPipes pipes;
  if (!pipes.open()) {
    pipes.settle(false);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes.in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, pipes.out[1], 1);
  if (!errorFile.empty())
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> all{argv0.empty() ? program : argv0};
  all.insert(all.end(), args.begin(), args.end());
  auto argv = pointers(all);
  pid_t pid = 0;
  int rc = 0;
  // A program file that some process still holds open for writing cannot be run ("text file
  // busy"): a child that another thread started while the file was being copied holds the
  // writer until its own exec. That lasts moments; wait them out.
  for (int attempt = 0; attempt < 200; ++attempt) {
    rc = runAsUid >= 0 ? spawnAs(pid, program, argv.data(), pipes.in[0], pipes.out[1], runAsUid, errorFile)
                       : ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    if (rc != ETXTBSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool started = rc == 0;
  posix_spawn_file_actions_destroy(&actions);
  // Only after the last attempt, because each retry needs the child's ends still open.
  pipes.settle(started);
  return started ? adopt(pid, pipes.in[1], pipes.out[0]) : nullptr;
}

std::unique_ptr<ChildProcess> ChildProcess::startWithId(int64_t pid, const std::string& program,
                                                        const std::vector<std::string>& args) {
  ChildPipes pipes;
  if (!pipes.open()) {
    pipes.settle(false);
    return nullptr;
  }
  // Everything the child uses is prepared before the clone; after it, only calls that are
  // safe in a copy of a multi-threaded process.
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  auto argv = pointers(all);
  pid_t wanted = static_cast<pid_t>(pid);
  // With no flags set, clone3 acts like fork: the child gets its own copy of memory and
  // descriptors. SIGCHLD as exit signal lets a plain waitpid reap it.
  clone_args ca{};
  ca.exit_signal = SIGCHLD;
  ca.set_tid = reinterpret_cast<uint64_t>(&wanted);
  ca.set_tid_size = 1;
  long got = ::syscall(SYS_clone3, &ca, sizeof ca);
  if (got == 0) {
    ::dup2(pipes.in[0], 0);
    ::dup2(pipes.out[1], 1);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  pipes.settle(got > 0);
  return got > 0 ? adopt(got, pipes.in[1], pipes.out[0]) : nullptr;
}

ChildProcess::~ChildProcess() {
  // Killing first keeps wait(), which has no time limit, from hanging on a child that is still
  // running.
  if (!reaped_) {
    kill();
    wait();
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before any reading: if one read brings "a\nb", this returns "a" and
    // keeps "b" for the next call. An unfinished line stays buffered on time-out or end of output,
    // where readRest() can still fetch it.
    if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // Recomputed on each pass, so interrupted polls and partial lines cannot stretch the total
    // time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[512];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

bool ChildProcess::writeLine(std::string_view line) {
  std::string data(line);
  data.push_back('\n');
  return ::write(in_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

// Repeats after partial writes, so long data may block until the child reads. A child that has
// closed its input gives false instead of a fatal signal, as ChildPipes::open() ignores SIGPIPE.
bool ChildProcess::writeRaw(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ChildProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  // Keeps the destructor from closing a descriptor number that may since belong to something else.
  in_ = -1;
}

std::string ChildProcess::readRest(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffered_.append(buf, static_cast<size_t>(n));
  }
  // Empties the buffer too, so a later call does not return the same output again.
  return std::exchange(buffered_, {});
}

void ChildProcess::kill() {
  // After reaping, the system may give the id to an unrelated process.
  if (!reaped_) ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

// Blocks until the child ends; a child stuck on a full output pipe does not, so read large output
// first. Only the first call gives the real result, for example -9 after SIGKILL; later calls
// return 0.
int ChildProcess::wait() {
  if (reaped_) return 0;
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return 0;
}

bool copyProgram(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // Beside the target, hence on the same file system, which rename() needs.
  const std::string side = to + ".copying";
  const int out = ::open(side.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  bool copied = out >= 0;
  char buffer[1 << 16];
  while (copied) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n <= 0) {
      copied = n == 0;
      break;
    }
    copied = ::write(out, buffer, static_cast<size_t>(n)) == n;
  }
  ::close(in);
  // Closing can report a late write error, and it must precede the rename: a file still open for
  // writing cannot be run.
  if (out >= 0 && ::close(out) != 0) copied = false;
  if (copied) copied = ::rename(side.c_str(), to.c_str()) == 0;
  if (!copied) ::unlink(side.c_str());
  return copied;
}

int64_t currentProcessId() { return ::getpid(); }

// Check for -1 before passing this to start(), which takes a negative uid to mean no change of
// user.
int nobodyUid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw == nullptr ? -1 : static_cast<int>(pw->pw_uid);
}

}  // namespace zundra::testing
