#include "proxyhost/redirect_table.h"

namespace zundra {

std::string RedirectTable::key(int ipVersion, uint16_t localPort) {
  return std::to_string(ipVersion) + ":" + std::to_string(localPort);
}

void RedirectTable::eraseLocked(std::unordered_map<std::string, RedirectRecord>::iterator it) {
  auto back = endpointKeys_.find(it->second.endpoint);
  if (back != endpointKeys_.end() && back->second == it->first) endpointKeys_.erase(back);
  redirects_.erase(it);
}

void RedirectTable::store(const std::string& key, const RedirectRecord& record) {
  std::lock_guard lock(mu_);
  if (auto old = redirects_.find(key); old != redirects_.end() && old->second.endpoint != record.endpoint)
    endpointKeys_.erase(old->second.endpoint);
  if (auto prev = endpointKeys_.find(record.endpoint); prev != endpointKeys_.end() && prev->second != key)
    redirects_.erase(prev->second);
  redirects_[key] = record;
  endpointKeys_[record.endpoint] = key;
}

std::optional<RedirectRecord> RedirectTable::claim(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = redirects_.find(key);
  if (it == redirects_.end()) return std::nullopt;
  RedirectRecord r = it->second;
  eraseLocked(it);
  return r;
}

void RedirectTable::dropEndpoint(uint64_t endpoint) {
  std::lock_guard lock(mu_);
  auto back = endpointKeys_.find(endpoint);
  if (back == endpointKeys_.end()) return;
  redirects_.erase(back->second);
  endpointKeys_.erase(back);
}

void RedirectTable::dropProcess(int64_t pid) {
  std::lock_guard lock(mu_);
  for (auto it = redirects_.begin(); it != redirects_.end();) {
    auto next = std::next(it);
    if (it->second.pid == pid) eraseLocked(it);
    it = next;
  }
}

size_t RedirectTable::dropCreatedBefore(int64_t unixNanos) {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto it = redirects_.begin(); it != redirects_.end();) {
    auto next = std::next(it);
    if (it->second.created < unixNanos) {
      eraseLocked(it);
      ++n;
    }
    it = next;
  }
  return n;
}

size_t RedirectTable::size() const {
  std::lock_guard lock(mu_);
  return redirects_.size();
}

std::optional<std::string> RedirectTable::keyOf(uint64_t endpoint) const {
  std::lock_guard lock(mu_);
  auto it = endpointKeys_.find(endpoint);
  if (it == endpointKeys_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zundra
