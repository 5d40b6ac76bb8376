// A small child program for process tests. Every mode first prints its own id on a line.
//   sleep                          wait until killed
//   tree                           fork children A and B, A forks C; print "A B C"; wait
//   exec-on-line PATH ARGV0 ARGS   wait for a line on input, then run PATH as ARGV0 ARGS
//   fan N                          fork N sleeping children; print "ready"; wait
//   rename-on-line NAME            wait for a line on input, set the kernel's short name, print
//                                  "renamed"; wait
//   spawn N PATH                   start N children that each run PATH with the argument
//                                  "sleep" (output on the null device); print "ready"; wait
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void waitForever() {
  for (;;) ::pause();
}

pid_t forkSleeper() {
  pid_t pid = ::fork();
  if (pid == 0) waitForever();
  return pid;
}

int runTree() {
  int link[2];
  if (::pipe(link) != 0) return 2;
  pid_t a = ::fork();
  if (a == 0) {
    pid_t c = forkSleeper();
    if (::write(link[1], &c, sizeof c) != sizeof c) _exit(2);
    waitForever();
  }
  pid_t c = 0;
  if (a < 0 || ::read(link[0], &c, sizeof c) != sizeof c) return 2;
  pid_t b = forkSleeper();
  std::printf("%d %d %d\n", static_cast<int>(a), static_cast<int>(b), static_cast<int>(c));
  std::fflush(stdout);
  waitForever();
}

int runFan(const char* count) {
  int n = std::atoi(count);
  for (int i = 0; i < n; ++i) {
    if (forkSleeper() < 0) return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  waitForever();
}

// Many programs started at once, none of them a child of a target: the parent is this helper.
int runSpawn(const char* count, const char* path) {
  int n = std::atoi(count);
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) return 2;
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 1);
      char* args[] = {const_cast<char*>(path), const_cast<char*>("sleep"), nullptr};
      ::execv(path, args);
      _exit(3);
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  waitForever();
}

int renameOnLine(const char* name) {
  char line[64];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return 2;
  if (::prctl(PR_SET_NAME, name, 0, 0, 0) != 0) return 2;
  std::printf("renamed\n");
  std::fflush(stdout);
  waitForever();
}

int execOnLine(int argc, char** argv) {
  if (argc < 4) return 2;
  char line[64];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return 2;
  std::vector<char*> args{argv[3]};
  for (int i = 4; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(argv[2], args.data());
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("%d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  if (argc < 2) return 2;
  if (std::strcmp(argv[1], "sleep") == 0) waitForever();
  if (std::strcmp(argv[1], "tree") == 0) return runTree();
  if (std::strcmp(argv[1], "exec-on-line") == 0) return execOnLine(argc, argv);
  if (std::strcmp(argv[1], "fan") == 0 && argc > 2) return runFan(argv[2]);
  if (std::strcmp(argv[1], "rename-on-line") == 0 && argc > 2) return renameOnLine(argv[2]);
  if (std::strcmp(argv[1], "spawn") == 0 && argc > 3) return runSpawn(argv[2], argv[3]);
  return 2;
}
