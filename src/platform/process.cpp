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
  auto facts = ListProcessFacts();
  if (!facts) return facts.error().wrap("创建进程快照失败");
  return detailCache().resolve(*facts, ReadProcessDetails);
}

void KillTree(int64_t pid) {
  if (pid < 1) return;
  auto facts = ListCurrentProcessFacts();
  if (!facts) {
    TerminateProcess(pid);
    return;
  }
  std::vector<ParentLink> links;
  links.reserve(facts->size());
  for (const ProcessFacts& f : *facts) links.push_back({f.processId, f.parentProcessId});
  for (int64_t victim : KillOrder(pid, links)) TerminateProcess(victim);
}

}  // namespace zundra::platform
