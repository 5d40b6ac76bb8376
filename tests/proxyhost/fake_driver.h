/*
 * Lets tests play both sides of a ProxyEngine's driver. Engine calls are noted in calls_ and then
 * answered from a script and the ready flag, while UDP replies arrive through source_ and are kept
 * in replies_. One mutex covers script, flag and records, so a test may change or read them while
 * engine threads are at work. EngineFixture builds the engine around such a driver and gives it a
 * clock that moves only when told to.
 */
#pragma once
// The test driver: an SDK-style driver (connections rewritten to the loopback listener of its
// RedirectTrafficSource) whose callbacks the tests make themselves, recording every call the
// engine makes.

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "proxyhost/netfilter_driver.h"
#include "proxyhost/proxy_engine.h"
#include "proxyhost/redirect_source.h"

namespace zundra::testing {

// note locks mu_ itself and the mutex is not recursive, so each method calls note before taking
// its own lock.
class FakeDriver : public NetFilterDriver {
 public:
  // What the next calls answer; set by tests before they act.
  struct Script {
    // A non-empty text is returned as the error of the matching call, and it stays in force for
    // later calls too.
    std::string startError;
    std::string setPolicyError;
    std::string addProcessError;
    bool throwOnSetPolicy = false;
    bool refuseReplies = false;
    std::chrono::milliseconds replyHandOff{0};  // how long a reply takes to be handed on, once seen
  };

  // The result of queueReply goes back to source_ and tells it whether the reply was accepted.
  explicit FakeDriver(InterceptionEvents& events)
      : events_(events),
        source_(events, [this](uint64_t endpoint, std::span<const uint8_t> ip, uint16_t port,
                               std::span<const uint8_t> payload) { return queueReply(endpoint, ip, port, payload); }) {}

  Status AddProcess(int64_t pid) override {
    note("AddProcess " + std::to_string(pid));
    std::lock_guard lock(mu_);
    // The scripted error is checked before readiness, so it shows even on a driver that was not
    // started.
    if (!script_.addProcessError.empty()) return Error(script_.addProcessError);
    if (!ready_) return Error("NetFilter 驱动未就绪");
    return {};
  }
  void Close() override {
    note("Close");
    std::lock_guard lock(mu_);
    ready_ = false;
  }
  bool Ready() const override {
    std::lock_guard lock(mu_);
    return ready_;
  }
  // Succeeds whether or not the driver is ready, unlike AddProcess and SetPolicy.
  Status RemoveProcess(int64_t pid) override {
    note("RemoveProcess " + std::to_string(pid));
    return {};
  }
  // The recorded text joins the names and the mode: {"Foo.exe"} with blockLocal false gives
  // "SetPolicy Foo.exe pass".
  Status SetPolicy(const std::vector<std::string>& names, bool blockLocal) override {
    std::string call = "SetPolicy";
    for (const auto& n : names) call += " " + n;
    note(call + (blockLocal ? " block" : " pass"));
    std::lock_guard lock(mu_);
    // Thrown after the call was noted; the lock is released as the exception leaves.
    if (script_.throwOnSetPolicy) throw std::runtime_error("policy exploded");
    if (!script_.setPolicyError.empty()) return Error(script_.setPolicyError);
    if (!ready_) return Error("NetFilter 驱动未就绪");
    return {};
  }
  Status Start() override {
    note("Start");
    std::lock_guard lock(mu_);
    // Read before the scripted error is looked at, so the port is known after a failed Start too.
    lastPort_ = source_.listenerPort();
    if (!script_.startError.empty()) return Error(script_.startError);
    ready_ = true;
    return {};
  }
  TrafficSource& traffic() override { return source_; }

  // ---- the callbacks an SDK would make ----
  TcpVerdict tcpConnectRequest(uint64_t endpoint, int64_t pid, uint16_t localPort, std::span<const uint8_t> ip,
                               uint16_t port) {
    // The IP version is fixed at 4, so tests look the connection up under RedirectTable::key(4,
    // localPort).
    return source_.prepareTCP(endpoint, pid, 4, localPort, ip, port);
  }
  void tcpClosed(uint64_t endpoint) { (void)events_.endpointClosed({endpoint, false}); }
  RedirectTrafficSource& source() { return source_; }

  void failStart(std::string text) {
    std::lock_guard lock(mu_);
    script_.startError = std::move(text);
  }
  void throwOnSetPolicy() {
    std::lock_guard lock(mu_);
    script_.throwOnSetPolicy = true;
  }
  void refuseReplies() {
    std::lock_guard lock(mu_);
    script_.refuseReplies = true;
  }
  void slowReplyHandOff(std::chrono::milliseconds takes) {
    std::lock_guard lock(mu_);
    script_.replyHandOff = takes;
  }
  // Returns a copy made under the lock, so a test can compare it while other threads go on
  // recording.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Replies the relay handed over, in order (the refused ones too).
  struct Reply {
    uint64_t endpoint = 0;
    std::string from;  // ip:port
    std::vector<uint8_t> payload;
  };
  std::vector<Reply> replies() const {
    std::lock_guard lock(mu_);
    return replies_;
  }
  size_t replyCount() const {
    std::lock_guard lock(mu_);
    return replies_.size();
  }

  // The listener port the last Start saw.
  uint16_t lastPort() const {
    std::lock_guard lock(mu_);
    return lastPort_;
  }

 private:
  bool queueReply(uint64_t endpoint, std::span<const uint8_t> ip, uint16_t port, std::span<const uint8_t> payload) {
    std::string from;
    for (uint8_t b : ip) from += (from.empty() ? "" : ".") + std::to_string(b);
    from += ":" + std::to_string(port);
    std::chrono::milliseconds handOff{0};
    bool accepted = false;
    {
      std::lock_guard lock(mu_);
      // Payloads of up to 16 bytes also enter the call list as text, which lets a test check their
      // order against other calls. Longer ones are found only in replies_.
      if (payload.size() <= 16) calls_.push_back("Reply " + std::to_string(endpoint) + " " + from + " " +
                                                 std::string(payload.begin(), payload.end()));
      replies_.push_back({endpoint, from, {payload.begin(), payload.end()}});
      accepted = !script_.refuseReplies;
      handOff = script_.replyHandOff;
    }
    // Sleeps after the lock is released: the reply is already visible to the test, and other
    // driver calls are not held up.
    if (handOff.count() > 0) std::this_thread::sleep_for(handOff);
    return accepted;
  }
  void note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  InterceptionEvents& events_;
  mutable std::mutex mu_;
  Script script_;
  bool ready_ = false;
  uint16_t lastPort_ = 0;
  std::vector<std::string> calls_;
  std::vector<Reply> replies_;
  RedirectTrafficSource source_;  // last: its callbacks use the members above
};

// An engine over a FakeDriver, with a clock the test moves.
struct EngineFixture {
  explicit EngineFixture(int64_t startNanos = 1'700'000'000'000'000'000)
      : clockNanos(std::make_shared<std::atomic<int64_t>>(startNanos)),
        engine(
            [this](InterceptionEvents& events) {
              auto d = std::make_unique<FakeDriver>(events);
              // The engine takes ownership of the driver on return, so this bare pointer is good
              // only as long as the engine keeps it. The lambda writes through this, so the
              // fixture must stay where it was built.
              driver = d.get();
              return d;
            },
            [c = clockNanos] { return c->load(); }) {}

  void advance(std::chrono::nanoseconds d) { clockNanos->fetch_add(d.count()); }

  std::shared_ptr<std::atomic<int64_t>> clockNanos;
  // Must be declared before engine. The factory sets it while the engine is being built, and a
  // later initialiser would reset it to null.
  FakeDriver* driver = nullptr;
  ProxyEngine engine;
};

}  // namespace zundra::testing
