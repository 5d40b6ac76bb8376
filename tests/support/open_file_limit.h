#pragma once
// Descriptor limits for tests of programs that must raise their own: lower this process's soft
// limit while children are started (they inherit it), and read a process's limits back.
// Linux-only test support.

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace zundra::testing {

class LoweredOpenFileLimit {
 public:
  explicit LoweredOpenFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~LoweredOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  LoweredOpenFileLimit(const LoweredOpenFileLimit&) = delete;
  LoweredOpenFileLimit& operator=(const LoweredOpenFileLimit&) = delete;
  uint64_t hard() const { return saved_.rlim_max; }

 private:
  rlimit saved_{};
};

// The soft and hard "Max open files" of a running process.
inline std::optional<std::pair<uint64_t, uint64_t>> openFileLimits(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    uint64_t soft = 0, hard = 0;
    if (fields >> soft >> hard) return std::make_pair(soft, hard);
  }
  return std::nullopt;
}

}  // namespace zundra::testing
