#include "proxyhost/unavailable_driver.h"

#include "proxyhost/driver_event_log.h"

namespace zundra {
namespace {

const char* const kNotReady = "NetFilter 驱动未就绪";

class UnavailableNetFilterDriver final : public NetFilterDriver {
 public:
  Status AddProcess(int64_t pid) override {
    if (pid < 1) return Error("进程 ID 无效");
    return Error(kNotReady);
  }
  void Close() override {}
  bool QueueUDPReply(uint64_t, std::span<const uint8_t>, uint16_t, std::span<const uint8_t>) override { return false; }
  bool Ready() const override { return false; }
  Status RemoveProcess(int64_t) override { return {}; }
  Status SetPolicy(const std::vector<std::string>&, bool) override { return Error(kNotReady); }
  Status Start(uint16_t) override {
    Error e(kInterceptionUnavailableText);
    recordDriverEvent("NetFilter 启动失败：%v", e);
    return e;
  }
};

}  // namespace

std::unique_ptr<NetFilterDriver> newUnavailableNetFilterDriver() {
  return std::make_unique<UnavailableNetFilterDriver>();
}

}  // namespace zundra
