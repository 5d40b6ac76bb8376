/*
 * Implements a driver that refuses each call that would set up interception, while Close and
 * RemoveProcess succeed without doing anything, so a caller can run its cleanup path unchanged.
 * The factory hands it out behind the NetFilterDriver interface.
 */
#include "proxyhost/unavailable_driver.h"

#include "proxyhost/driver_event_log.h"
#include "proxyhost/redirect_source.h"

namespace zundra {
namespace {

const char* const kNotReady = "NetFilter 驱动未就绪";

class UnavailableNetFilterDriver final : public NetFilterDriver {
 public:
  explicit UnavailableNetFilterDriver(InterceptionEvents& events) : source_(events, nullptr) {}

  Status AddProcess(int64_t pid) override {
    // The id is checked first, so pid 0 gets the invalid-id error and pid 1 the not-ready one.
    if (pid < 1) return Error("进程 ID 无效");
    return Error(kNotReady);
  }
  void Close() override {}
  bool Ready() const override { return false; }
  // AddProcess never accepts a process, so there is nothing to undo here.
  Status RemoveProcess(int64_t) override { return {}; }
  Status SetPolicy(const std::vector<std::string>&, bool) override { return Error(kNotReady); }
  Status Start() override {
    Error e(kInterceptionUnavailableText);
    recordDriverEvent("NetFilter 启动失败：%v", e);
    return e;
  }
  TrafficSource& traffic() override { return source_; }

 private:
  RedirectTrafficSource source_;  // opened and closed again by every start attempt
};

}  // namespace

std::unique_ptr<NetFilterDriver> newUnavailableNetFilterDriver(InterceptionEvents& events) {
  return std::make_unique<UnavailableNetFilterDriver>(events);
}

}  // namespace zundra
