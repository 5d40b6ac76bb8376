/*
 * Holds shared pointers to running relays, one set per process, under one mutex. The take methods
 * remove the pairs and hand them out, so the caller can close them without holding mu_; a relay
 * that untracks itself afterwards finds nothing to erase.
 */
#include "proxyhost/relay_registry.h"

namespace zundra {

void RelayRegistry::trackRelay(int64_t pid, RelayPairPtr pair) {
  std::lock_guard lock(mu_);
  active_[pid].insert(std::move(pair));
}

void RelayRegistry::untrackRelay(int64_t pid, const RelayPairPtr& pair) {
  std::lock_guard lock(mu_);
  auto it = active_.find(pid);
  if (it == active_.end()) return;
  it->second.erase(pair);
  // Without this, an empty set would remain for a process whose relays have all ended.
  if (it->second.empty()) active_.erase(it);
}

std::vector<RelayPairPtr> RelayRegistry::takeRelays(int64_t pid) {
  std::lock_guard lock(mu_);
  auto it = active_.find(pid);
  if (it == active_.end()) return {};
  std::vector<RelayPairPtr> out(it->second.begin(), it->second.end());
  active_.erase(it);
  return out;
}

std::vector<RelayPairPtr> RelayRegistry::takeAll() {
  std::lock_guard lock(mu_);
  std::vector<RelayPairPtr> out;
  for (auto& [pid, set] : active_) out.insert(out.end(), set.begin(), set.end());
  active_.clear();
  return out;
}

// A pair never touched reads 0, so it is idle for a positive cutoff; one last active exactly at
// unixNanos is not.
std::vector<RelayPairPtr> RelayRegistry::collectIdle(int64_t unixNanos) const {
  std::lock_guard lock(mu_);
  std::vector<RelayPairPtr> out;
  for (const auto& [pid, set] : active_)
    for (const auto& p : set)
      if (p->lastActive() < unixNanos) out.push_back(p);
  return out;
}

size_t RelayRegistry::count(int64_t pid) const {
  std::lock_guard lock(mu_);
  auto it = active_.find(pid);
  return it == active_.end() ? 0 : it->second.size();
}

}  // namespace zundra
