#pragma once
// An interception driver for benchmarks: every call succeeds, and connections come in only
// through the records the benchmark makes with prepareTCP, so the engine's own work is what
// gets measured.

#include "proxyhost/netfilter_driver.h"
#include "proxyhost/redirect_source.h"

namespace zundra::bench {

class AcceptingDriver final : public NetFilterDriver {
 public:
  explicit AcceptingDriver(InterceptionEvents& events)
      : source_(events, [](uint64_t, std::span<const uint8_t>, uint16_t, std::span<const uint8_t>) { return true; }) {}
  Status AddProcess(int64_t) override { return {}; }
  void Close() override {}
  bool Ready() const override { return true; }
  Status RemoveProcess(int64_t) override { return {}; }
  Status SetPolicy(const std::vector<std::string>&, bool) override { return {}; }
  Status Start() override { return {}; }
  TrafficSource& traffic() override { return source_; }
  RedirectTrafficSource& source() { return source_; }

 private:
  RedirectTrafficSource source_;
};

}  // namespace zundra::bench
