/*
 * Keeps two indexes in step under one mutex: packed key to record, and endpoint to packed key. A
 * record enters through store and leaves by claim, by replacement, with its endpoint, or in a
 * sweep by process or age; each path also clears or overwrites the reverse entry that led to it.
 * Keys are unpacked again only for keyOf.
 */
#include "proxyhost/redirect_table.h"

namespace zundra {
namespace {

// 4:50123 packs to 4 * 65536 + 50123 = 312267; the shift gives back 4 and the mask 50123.
RedirectKey unpack(uint32_t packed) {
  return {static_cast<uint8_t>(packed >> 16), static_cast<uint16_t>(packed & 0xFFFF)};
}

}  // namespace

std::string RedirectKey::text() const { return std::to_string(ipVersion) + ":" + std::to_string(localPort); }

RedirectKey RedirectTable::key(int ipVersion, uint16_t localPort) {
  return {static_cast<uint8_t>(ipVersion), localPort};
}

RedirectTable::RedirectTable() = default;

bool RedirectTable::store(RedirectKey key, const RedirectRecord& record) {
  const uint32_t k = key.packed();
  std::lock_guard lock(mu_);
  if (const RedirectRecord* old = redirects_.find(k); old != nullptr && old->endpoint != record.endpoint)
    endpointKeys_.erase(old->endpoint);
  // When an endpoint moves from 4:50123 to 4:50124, the record under 50123 goes first, or it would
  // stay with no reverse entry leading to it.
  if (const uint32_t* prev = endpointKeys_.find(record.endpoint); prev != nullptr && *prev != k)
    redirects_.erase(*prev);
  if (!redirects_.put(k, record)) return false;
  // Never more reverse entries than records, so this always finds room.
  (void)endpointKeys_.put(record.endpoint, k);
  return true;
}

std::optional<RedirectRecord> RedirectTable::claim(RedirectKey key) {
  const uint32_t k = key.packed();
  std::lock_guard lock(mu_);
  const RedirectRecord* found = redirects_.find(k);
  if (found == nullptr) return std::nullopt;
  // Copied before the erase below, since found points into the map.
  RedirectRecord r = *found;
  if (const uint32_t* back = endpointKeys_.find(r.endpoint); back != nullptr && *back == k)
    endpointKeys_.erase(r.endpoint);
  redirects_.erase(k);
  return r;
}

void RedirectTable::dropEndpoint(uint64_t endpoint) {
  std::lock_guard lock(mu_);
  const uint32_t* back = endpointKeys_.find(endpoint);
  if (back == nullptr) return;
  redirects_.erase(*back);
  endpointKeys_.erase(endpoint);
}

// The caller holds mu_. Reverse entries are erased from the other map, so the walk over redirects_
// is not disturbed.
template <typename Pred>
size_t RedirectTable::dropWhereLocked(Pred pred) {
  return redirects_.eraseIf([&](uint32_t k, const RedirectRecord& r) {
    if (!pred(r)) return false;
    if (const uint32_t* back = endpointKeys_.find(r.endpoint); back != nullptr && *back == k)
      endpointKeys_.erase(r.endpoint);
    return true;
  });
}

void RedirectTable::dropProcess(int64_t pid) {
  std::lock_guard lock(mu_);
  (void)dropWhereLocked([pid](const RedirectRecord& r) { return r.pid == pid; });
}

size_t RedirectTable::dropCreatedBefore(int64_t unixNanos) {
  std::lock_guard lock(mu_);
  return dropWhereLocked([unixNanos](const RedirectRecord& r) { return r.created < unixNanos; });
}

size_t RedirectTable::size() const {
  std::lock_guard lock(mu_);
  return redirects_.size();
}

std::optional<RedirectKey> RedirectTable::keyOf(uint64_t endpoint) const {
  std::lock_guard lock(mu_);
  const uint32_t* k = endpointKeys_.find(endpoint);
  if (k == nullptr) return std::nullopt;
  return unpack(*k);
}

}  // namespace zundra
