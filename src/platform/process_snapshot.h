#pragma once
// One process as a scan sees it, and the start/stop events the scanner derives from scans.

#include <cstdint>
#include <string>

namespace zundra {

struct ProcessSnapshot {
  int64_t processId = 0;
  int64_t parentProcessId = 0;
  int64_t creationTimeUtcTicks = 0;  // 100 ns since 0001-01-01 UTC; 0 when unreadable
  std::string processName;           // executable file name, e.g. "MuMuVMMHeadless.exe"
  std::string commandLine;           // may be empty
  friend bool operator==(const ProcessSnapshot&, const ProcessSnapshot&) = default;
};

struct ProcessChange {
  bool started = false;
  ProcessSnapshot process;
};

}  // namespace zundra
