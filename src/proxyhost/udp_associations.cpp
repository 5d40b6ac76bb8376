/*
 * Maps each driver endpoint to its current UDP association and remembers the node configs marked
 * as refusing UDP, all under one mutex. No method closes an association: that is left to the
 * caller, outside the lock. Idle cleanup takes ids from collectIdle, then passes each to remove,
 * which returns null if the entry has gone meanwhile.
 */
#include "proxyhost/udp_associations.h"

namespace zundra {

UdpAssociationPtr UdpAssociationTable::insert(UdpAssociationPtr association) {
  std::lock_guard lock(mu_);
  UdpAssociationPtr& slot = associations_[association->endpoint];
  // For a new endpoint the slot was just created empty, so null is returned and there is nothing
  // to close.
  UdpAssociationPtr old = std::move(slot);
  slot = std::move(association);
  return old;
}

UdpAssociationPtr UdpAssociationTable::find(uint64_t endpoint) const {
  std::lock_guard lock(mu_);
  auto it = associations_.find(endpoint);
  return it == associations_.end() ? nullptr : it->second;
}

UdpAssociationPtr UdpAssociationTable::remove(uint64_t endpoint) {
  std::lock_guard lock(mu_);
  auto it = associations_.find(endpoint);
  if (it == associations_.end()) return nullptr;
  UdpAssociationPtr out = std::move(it->second);
  associations_.erase(it);
  return out;
}

// Compares pointers, not endpoints, so a finished reader or control watcher cannot evict the
// association that replaced its own.
bool UdpAssociationTable::removeIfCurrent(const UdpAssociationPtr& association) {
  std::lock_guard lock(mu_);
  auto it = associations_.find(association->endpoint);
  if (it == associations_.end() || it->second != association) return false;
  associations_.erase(it);
  return true;
}

size_t UdpAssociationTable::size() const {
  std::lock_guard lock(mu_);
  return associations_.size();
}

std::vector<UdpAssociationPtr> UdpAssociationTable::takeProcess(int64_t pid) {
  std::lock_guard lock(mu_);
  std::vector<UdpAssociationPtr> out;
  for (auto it = associations_.begin(); it != associations_.end();) {
    if (it->second->pid == pid) {
      out.push_back(std::move(it->second));
      // erase returns the next valid iterator, so only the other branch advances.
      it = associations_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<UdpAssociationPtr> UdpAssociationTable::takeAll() {
  std::lock_guard lock(mu_);
  std::vector<UdpAssociationPtr> out;
  out.reserve(associations_.size());
  for (auto& [endpoint, a] : associations_) out.push_back(std::move(a));
  associations_.clear();
  return out;
}

// The cutoff is exclusive: with 1000, a last use at 999 is listed and one at 1000 is kept.
std::vector<uint64_t> UdpAssociationTable::collectIdle(int64_t unixNanos) const {
  std::lock_guard lock(mu_);
  std::vector<uint64_t> out;
  for (const auto& [endpoint, a] : associations_)
    if (a->lastUsed.load(std::memory_order_relaxed) < unixNanos) out.push_back(endpoint);
  return out;
}

bool UdpAssociationTable::isUDPUnsupported(const ProxyConfig& config) const {
  std::lock_guard lock(mu_);
  return unsupported_.count(config) != 0;
}

void UdpAssociationTable::setUDPUnsupportedCache(bool unsupported, const ProxyConfig& config) {
  std::lock_guard lock(mu_);
  if (unsupported) {
    unsupported_.insert(config);
  } else {
    unsupported_.erase(config);
  }
}

}  // namespace zundra
