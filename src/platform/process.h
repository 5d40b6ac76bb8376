#pragma once
// The service's view of the machine's other processes: a snapshot of every running process,
// suspend and resume, killing a process with its descendants, and waiting for one to end.
// All operations take a process id, hold no lock the caller could notice and may be called
// from any task. A process that has ended is gone for suspend and resume at once and for
// snapshots once its parent reaps it (young processes: at once).

#include <cstdint>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "platform/process_snapshot.h"

namespace zundra::platform {

// Process id → the process as seen now.
using ProcessMap = std::unordered_map<int64_t, ProcessSnapshot>;

// Every running process; never id 0. A process whose details cannot be read is still listed,
// with creation ticks 0 and an empty command line. The only error is "创建进程快照失败: %w",
// when the process list itself cannot be taken. Name and command line are read once per
// process identity and reused on later calls, so repeated snapshots stay cheap.
Result<ProcessMap> CaptureProcesses();

// The process's name by the same rule as the snapshot's, read now and not cached (a process
// that runs another program changes its name). Empty when the process is gone or unreadable.
std::string ProcessName(int64_t pid);

// True when the process was suspended / resumed; false on any failure (gone, access denied).
bool SuspendProcess(int64_t pid);
bool ResumeProcess(int64_t pid);

// Kills the process and all its descendants, deepest-discovered first, the process itself
// last. Ids below 1 are ignored; processes that cannot be opened are skipped silently.
void KillTree(int64_t pid);

// Returns when the process has ended, or at once when it cannot be waited for (id below 1,
// no such process, access denied).
void WaitForProcessExit(int64_t pid);
// The same, but gives up when `stop` fires: true when the process ended (or cannot be waited
// for), false when the stop token won.
bool WaitForProcessExit(int64_t pid, std::stop_token stop);

}  // namespace zundra::platform
