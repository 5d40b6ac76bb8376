#pragma once
// Redirected TCP connections not yet accepted on the listener, keyed by the process
// connection's local port, with the reverse index from the driver's endpoint id.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "proxyhost/destination.h"

namespace zundra {

struct RedirectRecord {
  uint64_t endpoint = 0;  // driver endpoint id
  int64_t pid = 0;
  Destination target;     // where the process meant to connect
  int64_t created = 0;    // nanoseconds since 1970-01-01 UTC
};

class RedirectTable {
 public:
  // "4:50123": the IP version and the local (source) port of the process's connection.
  static std::string key(int ipVersion, uint16_t localPort);

  // Stores the record under `key`, replacing what a reused port or a re-announced endpoint
  // left behind, so both maps keep pointing at each other.
  void store(const std::string& key, const RedirectRecord& record);
  // Removes and returns the record under `key`.
  std::optional<RedirectRecord> claim(const std::string& key);
  // The driver reported the endpoint closed.
  void dropEndpoint(uint64_t endpoint);
  void dropProcess(int64_t pid);
  // Removes the records created before `unixNanos`; returns how many.
  size_t dropCreatedBefore(int64_t unixNanos);

  size_t size() const;
  std::optional<std::string> keyOf(uint64_t endpoint) const;

 private:
  void eraseLocked(std::unordered_map<std::string, RedirectRecord>::iterator it);

  mutable std::mutex mu_;  // redirectMu
  std::unordered_map<std::string, RedirectRecord> redirects_;
  std::unordered_map<uint64_t, std::string> endpointKeys_;
};

}  // namespace zundra
