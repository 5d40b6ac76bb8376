#pragma once
// Which processes the driver acts on: target names and explicitly added ids, published as an
// immutable snapshot that callbacks read without a lock, and a cache from process id to
// executable name so a callback can decide by name without touching the process. A process
// whose name is not cached yet is queued for the refresher and not filtered this time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/bounded_queue.h"

namespace zundra::nf {

struct ProcessPolicySnapshot {
  std::unordered_set<std::string> names;  // trimmed, last path element, lower case
  std::unordered_set<int64_t> ids;
};

// The snapshot of `names` and `ids`.
std::shared_ptr<const ProcessPolicySnapshot> makePolicySnapshot(const std::vector<std::string>& names,
                                                                const std::unordered_set<int64_t>& ids);

class ProcessNameCache {
 public:
  static constexpr size_t kPendingCapacity = 4096;

  // How names are found: one process's executable name ("" when unknown), and every live
  // process with its name (nothing when the list cannot be taken).
  struct Lookup {
    std::function<std::string(int64_t)> one;
    std::function<std::optional<std::vector<std::pair<int64_t, std::string>>>()> all;
  };
  // The system's process facilities.
  static Lookup systemLookup();

  explicit ProcessNameCache(Lookup lookup);
  ~ProcessNameCache();

  // Whether the cached name is one of `names`; nothing when no name is cached (the process is
  // then queued for the refresher without waiting).
  std::optional<bool> nameMatches(int64_t pid, const std::unordered_set<std::string>& names);
  void cache(int64_t pid, const std::string& name);
  std::string resolve(int64_t pid) const { return lookup_.one ? lookup_.one(pid) : std::string(); }
  // Caches every live process's name and forgets the gone ones.
  void refresh();
  // The refresher: every 500 ms a full refresh, and each queued process at once; until stopped
  // or destroyed. Once.
  void startRefresher();
  void stopRefresher();

  bool pending(int64_t pid) const;
  size_t size() const;

 private:
  void markPending(int64_t pid);

  Lookup lookup_;
  mutable std::shared_mutex mu_;
  std::unordered_map<int64_t, std::string> names_;  // lower case
  mutable std::mutex pendingMu_;
  std::unordered_set<int64_t> pending_;
  BoundedQueue<int64_t> queue_{kPendingCapacity};
  std::mutex taskMu_;
  std::jthread task_;
};

// Whether callbacks act on the process: by id, or by its cached name.
bool shouldFilterPID(const ProcessPolicySnapshot* snapshot, ProcessNameCache& cache, int64_t pid);

}  // namespace zundra::nf
