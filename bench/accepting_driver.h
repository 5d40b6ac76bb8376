#pragma once
// An interception driver for benchmarks: every call succeeds and nothing is intercepted, so the
// engine's own work is what gets measured.

#include "proxyhost/netfilter_driver.h"

namespace zundra::bench {

class AcceptingDriver final : public NetFilterDriver {
 public:
  Status AddProcess(int64_t) override { return {}; }
  void Close() override {}
  bool QueueUDPReply(uint64_t, std::span<const uint8_t>, uint16_t, std::span<const uint8_t>) override { return true; }
  bool Ready() const override { return true; }
  Status RemoveProcess(int64_t) override { return {}; }
  Status SetPolicy(const std::vector<std::string>&, bool) override { return {}; }
  Status Start(uint16_t) override { return {}; }
};

}  // namespace zundra::bench
