/*
 * Runs a program without terminal input or output and waits for its exit code. The child is
 * spawned as leader of its own process group with the standard streams on /dev/null, and a stop
 * request kills that whole group. A mutex and a running flag, shared by the waiting thread and the
 * stop callback, decide whether the kill may still be sent.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/posix/system_error.h"

extern char** environ;

namespace zundra::platform {
namespace {

// RAII for the spawn attribute and file-action objects.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  bool attrReady = false;
  bool actionsReady = false;
  // The flags keep destroy away from objects whose init failed or was never reached, so prepare
  // may return early at any step.
  ~SpawnSetup() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attrReady) posix_spawnattr_destroy(&attr);
  }
};

int prepare(SpawnSetup& s) {
  if (int rc = posix_spawnattr_init(&s.attr); rc != 0) return rc;
  s.attrReady = true;
  if (int rc = posix_spawn_file_actions_init(&s.actions); rc != 0) return rc;
  s.actionsReady = true;
  // Group 0 means the child's own id becomes its group id, which is what lets RunHidden signal the
  // group as -pid.
  if (int rc = posix_spawnattr_setpgroup(&s.attr, 0); rc != 0) return rc;
  // The child starts with default signal handling and nothing blocked, whatever this process uses.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (int rc = posix_spawnattr_setsigdefault(&s.attr, &all); rc != 0) return rc;
  if (int rc = posix_spawnattr_setsigmask(&s.attr, &none); rc != 0) return rc;
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // The group, default signals and mask set above take effect only through these flags.
  if (int rc = posix_spawnattr_setflags(&s.attr, flags); rc != 0) return rc;
  if (int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0); rc != 0) return rc;
  if (int rc = posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0); rc != 0) return rc;
  return posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
}

}  // namespace

Result<int> RunHidden(std::stop_token stop, const std::string& program, const std::vector<std::string>& arguments) {
  SpawnSetup setup;
  if (int rc = prepare(setup); rc != 0) return SystemError("posix_spawn", rc);

  std::vector<char*> argv;
  // Two extra slots hold the program name in front and the null pointer that ends argv: 3
  // arguments need 5.
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // A stop seen here starts nothing and returns the canceled error. A later stop kills the child,
  // and the result is then its exit status.
  if (stop.stop_requested()) return canceledError();
  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ); rc != 0)
    return SystemError("fork/exec", program, rc);

  // The kill on stop must never reach a reaped (and possibly reused) process id, so the child is
  // waited for without reaping first, the callback is retired, and only then is it reaped.
  std::mutex mu;
  bool running = true;
  {
    // If stop was requested since the check above, the callback runs right here in the
    // constructor, so the mutex must not be held yet.
    std::stop_callback onStop(stop, [&] {
      std::lock_guard lock(mu);
      if (running) ::kill(-pid, SIGKILL);
    });
    siginfo_t info{};
    int rc;
    do {
      // WNOWAIT leaves the ended child as a zombie, which keeps its id reserved until waitpid
      // below.
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      std::lock_guard lock(mu);
      running = false;
      return SystemError("waitid", err);
    }
    // Declared after onStop, so the lock is released before the callback's destructor runs. That
    // destructor waits for a callback in progress, which may itself be waiting for this mutex.
    std::lock_guard lock(mu);
    running = false;
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return SystemError("waitpid", errno);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell convention: a child killed by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace zundra::platform
