// Linux layer over /proc: stat for the parent, the state and the start time, cmdline and exe
// for the details; signals through pidfds for control and waiting.
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "base/utf.h"
#include "platform/process_listing.h"
#include "platform/posix/system_error.h"

namespace zundra::platform {
namespace {

// Command lines longer than this are not kept (as on Windows, where the query is bounded).
constexpr size_t kMaxCommandLineBytes = 1 << 20;

// A file descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool validPid(int64_t pid) { return pid >= 1 && pid <= INT_MAX; }

int pidfdOpen(int64_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U)); }

bool pidfdSignal(int pidfd, int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U) == 0; }

// /proc stays open for the life of the program; entries are opened relative to it.
int procDirFd() {
  static const int fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

std::string pidPath(int64_t pid, std::string_view leaf) {
  std::string path = std::to_string(pid);
  path.push_back('/');
  path.append(leaf);
  return path;
}

// Reads up to `limit` bytes of a /proc file; false when it cannot be opened or read.
bool readProcFile(int64_t pid, std::string_view leaf, size_t limit, std::string& out) {
  out.clear();
  Fd fd(::openat(procDirFd(), pidPath(pid, leaf).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

struct StatLine {
  std::string comm;
  char state = '?';
  int64_t parent = 0;
  uint64_t startClockTicks = 0;
};

// Parses "pid (comm) state ppid ... starttime ..."; the name may hold spaces and ')', so the
// fields are counted from its last ')'.
bool parseStat(std::string_view line, StatLine& out) {
  size_t open = line.find('(');
  size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  out.comm.assign(line.substr(open + 1, close - open - 1));
  std::string_view rest = line.substr(close + 1);
  // Fields after the name: state(3) ppid(4) ... starttime(22).
  int field = 3;
  size_t i = 0;
  while (i < rest.size() && field <= 22) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    std::string_view token = rest.substr(start, i - start);
    if (token.empty()) return false;
    if (field == 3) {
      out.state = token[0];
    } else if (field == 4) {
      if (std::from_chars(token.data(), token.data() + token.size(), out.parent).ec != std::errc()) return false;
    } else if (field == 22) {
      return std::from_chars(token.data(), token.data() + token.size(), out.startClockTicks).ec == std::errc();
    }
    ++field;
  }
  return false;
}

bool readStat(int64_t pid, StatLine& out) {
  // One read is enough: the kernel formats the whole line at once and it is far below 1 KiB.
  Fd fd(::openat(procDirFd(), pidPath(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  return parseStat(std::string_view(buf, static_cast<size_t>(n)), out);
}

// Ended but not yet reaped ('Z'), or being torn down ('X', 'x').
bool hasEnded(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// Wall-clock time of boot in nanoseconds, fixed at first use so creation times never move
// between snapshots (the boot time /proc/stat reports is whole seconds and is recomputed from
// the adjustable clock on every read).
int64_t bootUnixNanos() {
  static const int64_t bootNanos = [] {
    timespec real{}, sinceBoot{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
    return (static_cast<int64_t>(real.tv_sec) - sinceBoot.tv_sec) * 1000000000 + (real.tv_nsec - sinceBoot.tv_nsec);
  }();
  return bootNanos;
}

int64_t clockTicksPerSecond() {
  static const int64_t hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<int64_t>(v) : int64_t{100};
  }();
  return hz;
}

// Start time in clock ticks since boot → 100 ns UTC ticks since 0001-01-01.
int64_t utcTicksFromStart(uint64_t startClockTicks) {
  int64_t hz = clockTicksPerSecond();
  auto start = static_cast<int64_t>(startClockTicks);
  int64_t sinceBootNs = (start / hz) * 1000000000 + (start % hz) * 1000000000 / hz;
  return ticksFromUnixNanos(bootUnixNanos() + sinceBootNs);
}

int64_t creationTicks(const StatLine& stat) { return utcTicksFromStart(stat.startClockTicks); }

// The raw argument block (NUL-separated); false when it exceeds the limit or is unreadable.
bool readArguments(int64_t pid, std::string& raw) {
  if (!readProcFile(pid, "cmdline", kMaxCommandLineBytes + 1, raw)) return false;
  return raw.size() <= kMaxCommandLineBytes;
}

// Arguments joined by single spaces; empty for kernel threads and unreadable processes.
std::string commandLine(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  std::string text(raw);
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return toValidUtf8(text);
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string executablePath(int64_t pid) {
  char buf[4096];
  ssize_t n = ::readlinkat(procDirFd(), pidPath(pid, "exe").c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  std::string_view path(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return std::string(path);
}

// Windows programs under a compatibility layer show their own name only in argv[0]; native
// programs are named by their executable; kernel threads only have the kernel's short name.
std::string processName(int64_t pid, std::string_view rawArguments, const std::string& comm) {
  std::string_view argv0 = rawArguments.substr(0, rawArguments.find('\0'));
  if (endsWithIgnoreCase(argv0, ".exe")) return toValidUtf8(baseName(argv0));
  std::string exe = executablePath(pid);
  if (!exe.empty()) return toValidUtf8(baseName(exe));
  return toValidUtf8(comm);
}

ProcessDetails readDetailsOf(const ProcessFacts& facts) {
  std::string raw;
  bool withinLimit = readArguments(facts.processId, raw);
  ProcessDetails d;
  d.processName = processName(facts.processId, raw, facts.imageProbe);
  if (withinLimit) d.commandLine = commandLine(raw);
  return d;
}

struct ProcEntry {
  int64_t pid = 0;
  uint64_t inode = 0;
};

// The /proc entry of every process (threads are not listed), with its inode number.
Result<std::vector<ProcEntry>> listEntries() {
  int dirfd = procDirFd();
  if (dirfd < 0) return SystemError("open", "/proc", errno);
  // A private descriptor: the directory stream owns and closes it, and concurrent callers do
  // not share a read position.
  int own = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return SystemError("open", "/proc", errno);
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    Error e = SystemError("opendir", "/proc", errno);
    ::close(own);
    return e;
  }
  std::vector<ProcEntry> out;
  out.reserve(1024);
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    int64_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    out.push_back({pid, static_cast<uint64_t>(entry->d_ino)});
  }
  ::closedir(dir);
  return out;
}

// The cheap facts of a live process; false when it is gone or has ended.
bool readFacts(int64_t pid, ProcessFacts& out) {
  StatLine stat;
  if (!readStat(pid, stat) || hasEnded(stat.state)) return false;
  out.processId = pid;
  out.parentProcessId = stat.parent;
  out.creationTicks = creationTicks(stat);
  out.imageProbe = std::move(stat.comm);
  return true;
}

// Every live process with freshly read facts.
Result<std::vector<ProcessFacts>> listProcessesFresh() {
  auto entries = listEntries();
  if (!entries) return entries.error();
  std::vector<ProcessFacts> out;
  out.reserve(entries->size());
  ProcessFacts f;
  for (const ProcEntry& e : *entries) {
    if (readFacts(e.pid, f)) out.push_back(f);
  }
  return out;
}

// Keeps each process's facts between snapshots: reading a process's stat costs three system
// calls and the kernel's formatting, too much to repeat for every process on every scan. A
// /proc/<pid> entry keeps its inode number for the life of the process and a process that
// reuses the id gets a new entry, so an unchanged (id, inode) pair is the same process. Facts
// are read again for new entries; for processes younger than kYoungTicks, so a fork that runs
// its program a moment later (a launcher, a wrapper script) is noticed on the next scan; and,
// in turn, for one process in kRecheckEvery per scan, so a later change of program or an exit
// that awaits reaping is still noticed (within about 20 s at the scanner's interval). The
// parent id is kept as first seen, as where parent ids are not rewritten when a parent ends.
class FactsCache {
 public:
  std::vector<ProcessFacts> refresh(const std::vector<ProcEntry>& entries) {
    static constexpr int64_t kYoungTicks = 50'000'000;  // five seconds
    static constexpr uint64_t kRecheckEvery = 100;
    std::lock_guard lock(mu_);
    const uint64_t pass = ++passes_;
    const int64_t now = ticksFromUnixNanos(unixNanosNow());
    std::vector<ProcessFacts> out;
    out.reserve(entries.size());
    ProcessFacts fresh;
    for (const ProcEntry& e : entries) {
      auto it = known_.find(e.pid);
      bool recheck = it == known_.end() || it->second.inode != e.inode ||
                     now - it->second.facts.creationTicks < kYoungTicks ||
                     (static_cast<uint64_t>(e.pid) + pass) % kRecheckEvery == 0;
      if (!recheck) {
        it->second.lastPass = pass;
        out.push_back(it->second.facts);
        continue;
      }
      if (!readFacts(e.pid, fresh)) {
        if (it != known_.end()) known_.erase(it);
        continue;
      }
      if (it == known_.end() || it->second.facts.creationTicks != fresh.creationTicks) {
        known_.insert_or_assign(e.pid, Known{e.inode, fresh, pass});
      } else {
        Known& k = it->second;
        k.inode = e.inode;
        k.facts.imageProbe = fresh.imageProbe;
        k.lastPass = pass;
      }
      out.push_back(known_[e.pid].facts);
    }
    std::erase_if(known_, [pass](const auto& item) { return item.second.lastPass != pass; });
    return out;
  }

 private:
  struct Known {
    uint64_t inode = 0;
    ProcessFacts facts;
    uint64_t lastPass = 0;
  };
  std::mutex mu_;
  uint64_t passes_ = 0;
  std::unordered_map<int64_t, Known> known_;
};

Result<std::vector<ProcessFacts>> listProcesses() {
  static FactsCache cache;
  auto entries = listEntries();
  if (!entries) return entries.error();
  return cache.refresh(*entries);
}

// Signals a live process; false when it is gone, has ended or may not be signalled.
bool signalLiveProcess(int64_t pid, int sig) {
  if (!validPid(pid)) return false;
  Fd pidfd(pidfdOpen(pid));
  if (!pidfd.valid()) return false;
  // The pidfd pins the process: if the id was reused after this check, the signal fails.
  StatLine stat;
  if (!readStat(pid, stat) || hasEnded(stat.state)) return false;
  return pidfdSignal(pidfd.get(), sig);
}

}  // namespace

Result<std::vector<ProcessFacts>> listProcessFacts() { return listProcesses(); }

Result<std::vector<ProcessFacts>> listCurrentProcessFacts() { return listProcessesFresh(); }

ProcessDetails readProcessDetails(const ProcessFacts& facts) { return readDetailsOf(facts); }

void terminateProcess(int64_t pid) {
  if (!validPid(pid)) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

std::string ProcessName(int64_t pid) {
  if (!validPid(pid)) return {};
  StatLine stat;
  if (!readStat(pid, stat)) return {};
  std::string raw;
  // Only argv[0] matters here, and a path is at most this long.
  (void)readProcFile(pid, "cmdline", PATH_MAX + 1, raw);
  return processName(pid, raw, stat.comm);
}

bool SuspendProcess(int64_t pid) { return signalLiveProcess(pid, SIGSTOP); }

bool ResumeProcess(int64_t pid) { return signalLiveProcess(pid, SIGCONT); }

void WaitForProcessExit(int64_t pid) {
  if (!validPid(pid)) return;
  Fd pidfd(pidfdOpen(pid));
  if (!pidfd.valid()) return;
  pollfd p{pidfd.get(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

bool WaitForProcessExit(int64_t pid, std::stop_token stop) {
  if (!validPid(pid)) return true;
  Fd pidfd(pidfdOpen(pid));
  if (!pidfd.valid()) return true;
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return true;
  std::stop_callback onStop(stop, [&wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  });
  pollfd p[2] = {{pidfd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (p[0].revents != 0) return true;
    if (p[1].revents != 0) return false;
  }
}

}  // namespace zundra::platform
