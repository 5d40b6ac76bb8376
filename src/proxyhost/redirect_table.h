#pragma once
// Redirected TCP connections not yet accepted on the listener, keyed by the process
// connection's IP version and local port, with the reverse index from the driver's endpoint
// id. The driver's connect callback stores into it, so both indexes are fixed in size and a
// store never touches the heap.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/fixed_hash_map.h"
#include "proxyhost/destination.h"

namespace zundra {

struct RedirectRecord {
  uint64_t endpoint = 0;  // driver endpoint id
  int64_t pid = 0;
  Destination target;     // where the process meant to connect
  int64_t created = 0;    // nanoseconds since 1970-01-01 UTC
};

struct RedirectKey {
  uint8_t ipVersion = 0;
  uint16_t localPort = 0;
  // "4:50123".
  std::string text() const;
  uint32_t packed() const { return static_cast<uint32_t>(ipVersion) << 16 | localPort; }
  friend bool operator==(const RedirectKey&, const RedirectKey&) = default;
};

class RedirectTable {
 public:
  // As many records as Windows has dynamic ports by default; records live until the listener
  // claims them (milliseconds) or 15 to 25 s at most, so a full table means a stuck listener.
  static constexpr size_t kCapacity = 16384;

  // The IP version and the local (source) port of the process's connection.
  static RedirectKey key(int ipVersion, uint16_t localPort);

  RedirectTable();

  // Stores the record under `key`, replacing what a reused port or a re-announced endpoint
  // left behind, so both indexes keep pointing at each other. False when the table is full.
  bool store(RedirectKey key, const RedirectRecord& record);
  // Removes and returns the record under `key`.
  std::optional<RedirectRecord> claim(RedirectKey key);
  // The driver reported the endpoint closed.
  void dropEndpoint(uint64_t endpoint);
  void dropProcess(int64_t pid);
  // Removes the records created before `unixNanos`; returns how many.
  size_t dropCreatedBefore(int64_t unixNanos);

  size_t size() const;
  std::optional<RedirectKey> keyOf(uint64_t endpoint) const;

 private:
  template <typename Pred>
  size_t dropWhereLocked(Pred pred);

  mutable std::mutex mu_;  // redirectMu
  FixedHashMap<uint32_t, RedirectRecord> redirects_{kCapacity};
  FixedHashMap<uint64_t, uint32_t> endpointKeys_{kCapacity};
};

}  // namespace zundra
