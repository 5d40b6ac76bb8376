#pragma once
// The platform's part of process snapshots and tree kills: listing the processes, reading the
// details of one, and ending one. process.cpp builds CaptureProcesses and KillTree on these.
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "platform/process_detail_cache.h"

namespace zundra::platform {

// Every live process's cheap facts; may reuse facts of processes it saw before.
Result<std::vector<ProcessFacts>> listProcessFacts();
// The same, every fact read now (tree kills must see the current parents).
Result<std::vector<ProcessFacts>> listCurrentProcessFacts();
// Name and command line of one listed process.
ProcessDetails readProcessDetails(const ProcessFacts& facts);
// Ends the process at once; ids the platform cannot name and failures are ignored.
void terminateProcess(int64_t pid);

}  // namespace zundra::platform
