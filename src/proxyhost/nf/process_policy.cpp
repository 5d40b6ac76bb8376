/*
 * Decides whether a process is a target from a snapshot of ids and names and a cache of process
 * names. The decision itself never looks a name up, so callbacks do not wait: an unknown id is
 * queued, and a refresher thread resolves it and also rescans all processes every 500 ms. Until a
 * name is known the process does not match by name. Names and pending ids have separate locks that
 * are never held together.
 */
#include "proxyhost/nf/process_policy.h"

#include <chrono>

#include "base/strings.h"
#include "platform/process.h"

namespace zundra::nf {
namespace {

constexpr auto kRefreshPeriod = std::chrono::milliseconds(500);

// Reduces "C:\Tools\App.EXE" to "app.exe". The cache stores lower-case names too, so plain
// equality is enough. A name ending in a slash becomes empty, and makePolicySnapshot skips it.
std::string policyName(std::string_view raw) {
  std::string_view n = trimView(raw);
  const size_t cut = n.find_last_of("/\\");
  if (cut != std::string_view::npos) n = n.substr(cut + 1);
  return toLowerAscii(n);
}

}  // namespace

std::shared_ptr<const ProcessPolicySnapshot> makePolicySnapshot(const std::vector<std::string>& names,
                                                                const std::unordered_set<int64_t>& ids) {
  auto s = std::make_shared<ProcessPolicySnapshot>();
  for (const auto& raw : names) {
    std::string n = policyName(raw);
    if (!n.empty()) s->names.insert(std::move(n));
  }
  s->ids = ids;
  return s;
}

ProcessNameCache::Lookup ProcessNameCache::systemLookup() {
  Lookup l;
  l.one = [](int64_t pid) { return platform::ProcessName(pid); };
  l.all = []() -> std::optional<std::vector<std::pair<int64_t, std::string>>> {
    auto map = platform::CaptureProcesses();
    // A failed capture must stay distinct from an empty list, on which refresh would forget every
    // cached name.
    if (!map) return std::nullopt;
    std::vector<std::pair<int64_t, std::string>> out;
    out.reserve(map->size());
    for (const auto& [pid, p] : *map) out.emplace_back(pid, p.processName);
    return out;
  };
  return l;
}

ProcessNameCache::ProcessNameCache(Lookup lookup) : lookup_(std::move(lookup)) {}

ProcessNameCache::~ProcessNameCache() { stopRefresher(); }

// Three answers: true or false when the name is cached, nothing when it is not known yet. In the
// last case the id is queued, so a later call can answer.
std::optional<bool> ProcessNameCache::nameMatches(int64_t pid, const std::unordered_set<std::string>& names) {
  {
    std::shared_lock lock(mu_);
    auto it = names_.find(pid);
    if (it != names_.end()) return names.count(it->second) > 0;
  }
  markPending(pid);
  return std::nullopt;
}

void ProcessNameCache::markPending(int64_t pid) {
  if (pid < 1) return;
  {
    std::lock_guard lock(pendingMu_);
    // An id already marked is not queued again, however many packets its process sends before it
    // is resolved.
    if (!pending_.insert(pid).second) return;
  }
  // When the queue is full the id stays marked until a full refresh.
  (void)queue_.offer(pid);
}

void ProcessNameCache::cache(int64_t pid, const std::string& name) {
  if (pid < 1) return;
  {
    std::lock_guard lock(pendingMu_);
    // Cleared even when the name is empty, so an id whose lookup failed can be queued again at its
    // next use.
    pending_.erase(pid);
  }
  if (name.empty()) return;
  std::string lower = toLowerAscii(name);
  std::unique_lock lock(mu_);
  names_[pid] = std::move(lower);
}

// Adds the names of all live processes, then drops ids that are gone from both the names and the
// pending marks. This keeps the cache from growing without end and from holding an exited
// process's name for a later process with the same id.
void ProcessNameCache::refresh() {
  if (!lookup_.all) return;
  auto live = lookup_.all();
  if (!live) return;
  std::unordered_set<int64_t> alive;
  for (const auto& [pid, name] : *live) {
    if (pid == 0) continue;
    alive.insert(pid);
    if (!name.empty()) cache(pid, name);
  }
  {
    std::unique_lock lock(mu_);
    std::erase_if(names_, [&](const auto& e) { return alive.count(e.first) == 0; });
  }
  std::lock_guard lock(pendingMu_);
  std::erase_if(pending_, [&](int64_t pid) { return alive.count(pid) == 0; });
}

void ProcessNameCache::startRefresher() {
  std::lock_guard lock(taskMu_);
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token stop) {
    // Due immediately, so the first round is a full refresh.
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      if (std::chrono::steady_clock::now() >= next) {
        refresh();
        next = std::chrono::steady_clock::now() + kRefreshPeriod;
      }
      auto wait = next - std::chrono::steady_clock::now();
      // Waits for a queued id, but no longer than until the next refresh. Each round resolves one
      // id and then checks the time again, so a busy queue cannot hold the refresh back.
      if (auto pid = queue_.popFor(stop, std::chrono::duration_cast<std::chrono::milliseconds>(wait))) {
        cache(*pid, resolve(*pid));
      }
    }
  });
}

void ProcessNameCache::stopRefresher() {
  std::lock_guard lock(taskMu_);
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  task_ = std::jthread();
}

bool ProcessNameCache::pending(int64_t pid) const {
  std::lock_guard lock(pendingMu_);
  return pending_.count(pid) > 0;
}

size_t ProcessNameCache::size() const {
  std::shared_lock lock(mu_);
  return names_.size();
}

// An id listed in the snapshot matches at once and causes no name lookup. A name not cached yet
// counts as no match, so traffic of a process known only by name is not filtered until the
// refresher has resolved it.
bool shouldFilterPID(const ProcessPolicySnapshot* snapshot, ProcessNameCache& cache, int64_t pid) {
  if (pid <= 0 || snapshot == nullptr) return false;
  if (snapshot->ids.count(pid) > 0) return true;
  if (!snapshot->names.empty()) return cache.nameMatches(pid, snapshot->names).value_or(false);
  return false;
}

}  // namespace zundra::nf
