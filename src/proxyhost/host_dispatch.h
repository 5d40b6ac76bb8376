#pragma once
// The proxy host's side of the control protocol: decoding a request line, running one command
// on the engine, and the cache of recent answers that keeps a resent request from running twice.

#include <string_view>

#include "base/answer_cache.h"
#include "base/error.h"
#include "contracts/host_protocol.h"
#include "proxyhost/proxy_engine.h"

namespace zundra {

using HostRequest = ProxyHostRequest;
using HostResponse = ProxyHostResponse;
using HostTrafficSample = TrafficSample;

inline constexpr int64_t kHostProtocolVersion = 1;
inline constexpr size_t kMaxBatchProcessIds = 1024;

// Decodes and validates one line. On failure `out` keeps the fields read before it, so the
// answer can carry the request's id.
Status decodeRequest(std::string_view line, HostRequest& out);

// A failed answer: the request's id, the code, the error's text and the readiness.
HostResponse failure(bool driverReady, std::string_view code, const Error& error, const HostRequest& request);

struct HandledRequest {
  HostResponse response;
  bool stop = false;  // a Shutdown that ran to its end
};

// Runs one command. Never throws: an unexpected failure becomes a "PANIC_GUARD" answer.
HandledRequest handleRequest(ProxyEngine& engine, const HostRequest& request);

// The answers to the most recent 256 request ids, first in first out. Storing an id again
// queues it again; the control loop never does, as it answers a known id from the cache.
class ResponseCache : public AnswerCache<HostResponse> {
 public:
  static constexpr size_t kCapacity = 256;
  ResponseCache() : AnswerCache(kCapacity, ReStoredId::QueuesAgain) {}
};

}  // namespace zundra
