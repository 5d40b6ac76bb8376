#pragma once
// A stand-in for the interception driver that records every call the engine makes.

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "proxyhost/netfilter_driver.h"
#include "proxyhost/proxy_engine.h"

namespace zundra::testing {

class FakeDriver : public NetFilterDriver {
 public:
  // What the next calls answer; set by tests before they act.
  struct Script {
    std::string startError;
    std::string setPolicyError;
    std::string addProcessError;
    bool throwOnSetPolicy = false;
  };

  Status AddProcess(int64_t pid) override {
    note("AddProcess " + std::to_string(pid));
    std::lock_guard lock(mu_);
    if (!script_.addProcessError.empty()) return Error(script_.addProcessError);
    if (!ready_) return Error("NetFilter 驱动未就绪");
    return {};
  }
  void Close() override {
    note("Close");
    std::lock_guard lock(mu_);
    ready_ = false;
  }
  bool QueueUDPReply(uint64_t, std::span<const uint8_t>, uint16_t, std::span<const uint8_t>) override { return false; }
  bool Ready() const override {
    std::lock_guard lock(mu_);
    return ready_;
  }
  Status RemoveProcess(int64_t pid) override {
    note("RemoveProcess " + std::to_string(pid));
    return {};
  }
  Status SetPolicy(const std::vector<std::string>& names, bool blockLocal) override {
    std::string call = "SetPolicy";
    for (const auto& n : names) call += " " + n;
    note(call + (blockLocal ? " block" : " pass"));
    std::lock_guard lock(mu_);
    if (script_.throwOnSetPolicy) throw std::runtime_error("policy exploded");
    if (!script_.setPolicyError.empty()) return Error(script_.setPolicyError);
    if (!ready_) return Error("NetFilter 驱动未就绪");
    return {};
  }
  Status Start(uint16_t port) override {
    note("Start");
    std::lock_guard lock(mu_);
    lastPort_ = port;
    if (!script_.startError.empty()) return Error(script_.startError);
    ready_ = true;
    return {};
  }

  void failStart(std::string text) {
    std::lock_guard lock(mu_);
    script_.startError = std::move(text);
  }
  void throwOnSetPolicy() {
    std::lock_guard lock(mu_);
    script_.throwOnSetPolicy = true;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  uint16_t lastPort() const {
    std::lock_guard lock(mu_);
    return lastPort_;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  Script script_;
  bool ready_ = false;
  uint16_t lastPort_ = 0;
  std::vector<std::string> calls_;
};

// An engine over a FakeDriver, with a clock the test moves.
struct EngineFixture {
  explicit EngineFixture(int64_t startNanos = 1'700'000'000'000'000'000)
      : clockNanos(std::make_shared<std::atomic<int64_t>>(startNanos)),
        engine(
            [this](ProxyEngine&) {
              auto d = std::make_unique<FakeDriver>();
              driver = d.get();
              return d;
            },
            [c = clockNanos] { return c->load(); }) {}

  void advance(std::chrono::nanoseconds d) { clockNanos->fetch_add(d.count()); }

  std::shared_ptr<std::atomic<int64_t>> clockNanos;
  FakeDriver* driver = nullptr;
  ProxyEngine engine;
};

}  // namespace zundra::testing
