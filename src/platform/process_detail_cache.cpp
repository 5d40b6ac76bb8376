#include "platform/process_detail_cache.h"

#include <algorithm>
#include <utility>

namespace zundra::platform {
namespace {

ProcessSnapshot makeSnapshot(const ProcessFacts& f, const ProcessDetails& d, int64_t generation) {
  ProcessSnapshot s;
  s.processId = f.processId;
  s.parentProcessId = f.parentProcessId;
  // Unreadable creation times stay 0 so callers can tell them apart.
  s.creationTimeUtcTicks = f.creationTicks > 0 ? f.creationTicks + generation : 0;
  s.processName = d.processName;
  s.commandLine = d.commandLine;
  return s;
}

}  // namespace

ProcessMap ProcessDetailCache::resolve(const std::vector<ProcessFacts>& facts, const DetailReader& readDetails) {
  ProcessMap out;
  out.reserve(facts.size());
  std::vector<size_t> misses;
  uint64_t pass = 0;

  {
    std::lock_guard lock(mu_);
    pass = ++passes_;
    for (size_t i = 0; i < facts.size(); ++i) {
      const ProcessFacts& f = facts[i];
      auto it = entries_.find(f.processId);
      if (it != entries_.end() && it->second.creationTicks == f.creationTicks &&
          it->second.imageProbe == f.imageProbe) {
        it->second.lastPass = std::max(it->second.lastPass, pass);
        out.insert_or_assign(f.processId, makeSnapshot(f, it->second.details, it->second.generation));
      } else {
        misses.push_back(i);
      }
    }
  }

  // The expensive reads run unlocked so a slow process table never blocks other callers.
  std::vector<ProcessDetails> fresh;
  fresh.reserve(misses.size());
  for (size_t i : misses) fresh.push_back(readDetails(facts[i]));

  std::lock_guard lock(mu_);
  for (size_t k = 0; k < misses.size(); ++k) {
    const ProcessFacts& f = facts[misses[k]];
    auto [it, inserted] = entries_.try_emplace(f.processId);
    Entry& e = it->second;
    if (!inserted && e.lastPass > pass) {
      // A later listing already recorded this id; this older view must not overwrite it.
      bool same = e.creationTicks == f.creationTicks && e.imageProbe == f.imageProbe;
      out.insert_or_assign(f.processId, same ? makeSnapshot(f, e.details, e.generation) : makeSnapshot(f, fresh[k], 0));
      continue;
    }
    if (inserted || e.creationTicks != f.creationTicks) {
      e = Entry{f.creationTicks, f.imageProbe, std::move(fresh[k]), 0, pass};
    } else if (e.imageProbe != f.imageProbe) {
      // Same identity, new probe. A new program shows in its details; a process that only
      // renamed itself does not, and keeps its identity. (When a concurrent caller recorded
      // the change first, the probes already match here and its details are used.)
      if (e.details != fresh[k]) ++e.generation;
      e.imageProbe = f.imageProbe;
      e.details = std::move(fresh[k]);
    }
    e.lastPass = std::max(e.lastPass, pass);
    out.insert_or_assign(f.processId, makeSnapshot(f, e.details, e.generation));
  }

  // Forget processes that are gone; their ids may come back as new processes. Entries that a
  // later, concurrent caller listed are newer than this listing and stay.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.lastPass > pass || out.contains(it->first)) {
      ++it;
    } else {
      it = entries_.erase(it);
    }
  }
  return out;
}

size_t ProcessDetailCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace zundra::platform
