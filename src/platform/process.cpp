/*
 * Builds process snapshots and kills process trees on top of the listing and cache layers.
 * CaptureProcesses shares one cache across calls, while KillTree takes a fresh listing each time.
 */
#include "platform/process.h"

#include "platform/process_listing.h"
#include "platform/process_tree.h"

namespace zundra::platform {
namespace {

ProcessDetailCache& detailCache() {
  static ProcessDetailCache cache;
  return cache;
}

}  // namespace

Result<ProcessMap> CaptureProcesses() {
  auto facts = listProcessFacts();
  if (!facts) return facts.error().wrap("创建进程快照失败");
  return detailCache().resolve(*facts, readProcessDetails);
}

void KillTree(int64_t pid) {
  if (pid < 1) return;
  auto facts = listCurrentProcessFacts();
  // Without a listing the descendants are unknown, so just the process itself is ended.
  if (!facts) {
    terminateProcess(pid);
    return;
  }
  std::vector<ParentLink> links;
  links.reserve(facts->size());
  for (const ProcessFacts& f : *facts) links.push_back({f.processId, f.parentProcessId});
  for (int64_t victim : KillOrder(pid, links)) terminateProcess(victim);
}

}  // namespace zundra::platform
