#pragma once
// Runs a helper program as a child, optionally as another user (fork, drop to the uid, exec),
// and collects its standard output and exit code.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zundra::testing {

struct ChildOutcome {
  int exitCode = -1;
  std::string output;
};

// The uid of "nobody", or -1 when the machine has none.
inline int nobodyUid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw == nullptr ? -1 : static_cast<int>(pw->pw_uid);
}

// A started child whose standard output can be read line by line.
class Child {
 public:
  // uid < 0: run as this process's user.
  Child(const std::vector<std::string>& argv, int uid) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::dup2(fds[1], STDOUT_FILENO);
      if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 ||
                       ::setuid(static_cast<uid_t>(uid)) != 0)) {
        ::_exit(126);
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of output without its line feed; "" at the end.
  std::string readLine() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // Waits for the exit and returns the code and the rest of the output.
  ChildOutcome finish() {
    ChildOutcome o;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0) o.output.append(buf, static_cast<size_t>(n));
    o.exitCode = wait();
    return o;
  }

 private:
  int wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid_ = -1;
  int out_ = -1;
};

inline ChildOutcome runChild(const std::vector<std::string>& argv, int uid = -1) { return Child(argv, uid).finish(); }

}  // namespace zundra::testing
