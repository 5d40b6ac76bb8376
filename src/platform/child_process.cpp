/*
 * Stores the settings for a later start and kills the process tree under the reap lock.
 */
#include "platform/child_process.h"

#include <unordered_map>
#include <utility>

#include "platform/process.h"

namespace zundra::platform {
namespace {

// For a name given more than once only its last entry stays, where that entry stood.
std::vector<std::string> lastEntryWins(const std::vector<std::string>& entries) {
  std::unordered_map<std::string, size_t> last;
  // The first pass notes each name's last index, the second keeps only that entry: A=1, B=2, A=3
  // becomes B=2, A=3.
  for (size_t i = 0; i < entries.size(); ++i) last[entries[i].substr(0, entries[i].find('='))] = i;
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (last[entries[i].substr(0, entries[i].find('='))] == i) out.push_back(entries[i]);
  }
  return out;
}

}  // namespace

void ChildProcess::SetWorkingDirectory(std::string directory) { workingDirectory_ = std::move(directory); }

void ChildProcess::SetEnvironment(std::vector<std::string> entries) {
  environment_ = lastEntryWins(entries);
  customEnvironment_ = true;
}

void ChildProcess::KillTree() {
  // Held through the kill, so the child can't be reaped, and its id reused, between the check and
  // the kill.
  std::lock_guard lock(reapMu_);
  if (pid_ <= 0 || reaped_) return;
  // Qualified, since the bare name would find this method.
  platform::KillTree(pid_);
}

}  // namespace zundra::platform
