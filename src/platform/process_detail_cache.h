#pragma once
// Keeps each process's name and command line from one snapshot to the next, so a snapshot
// only pays for the details of processes it has not seen before. Shared by the platform
// layers: each reads the cheap facts of every process itself and hands them in here.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/process.h"

namespace zundra::platform {

// What a layer reads for every process on every snapshot.
struct ProcessFacts {
  int64_t processId = 0;
  int64_t parentProcessId = 0;
  int64_t creationTicks = 0;  // 0 when unreadable
  // A cheap text that changes when the process replaces its program image (the kernel's
  // short name on Linux, the listed image name on Windows).
  std::string imageProbe;
};

// What a layer reads only for processes the cache does not know yet.
struct ProcessDetails {
  std::string processName;
  std::string commandLine;
  friend bool operator==(const ProcessDetails&, const ProcessDetails&) = default;
};

class ProcessDetailCache {
 public:
  using DetailReader = std::function<ProcessDetails(const ProcessFacts&)>;

  // Builds the snapshot for `facts` (one entry per process; a later duplicate id wins),
  // calling `readDetails` outside the cache's lock for every process whose (id, creation
  // ticks) is new or whose image probe changed, and forgets processes absent from `facts`.
  //
  // A process that replaced its program under the same id and creation time (a fork that
  // later executes another program) gets its creation ticks raised by one for every such
  // change, so it shows up as an ended process and a new one, as it would where creating a
  // process and loading its program are one step.
  ProcessMap resolve(const std::vector<ProcessFacts>& facts, const DetailReader& readDetails);

  size_t size() const;

 private:
  struct Entry {
    int64_t creationTicks = 0;
    std::string imageProbe;
    ProcessDetails details;
    int64_t generation = 0;  // program replacements seen under this identity
    uint64_t lastPass = 0;   // the latest resolve that listed the process
  };

  mutable std::mutex mu_;
  uint64_t passes_ = 0;
  std::unordered_map<int64_t, Entry> entries_;
};

}  // namespace zundra::platform
