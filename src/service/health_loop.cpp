#include "service/health_loop.h"

#include <thread>
#include <utility>

#include "base/periodic.h"
#include "service/proxy_host_supervisor.h"

namespace zundra {

HealthLoop::HealthLoop(std::shared_ptr<FileLogger> logger, const Configuration& configuration,
                       ProxyHostLink& proxyHost, RecoveryStarter startRecovery, ProxyHostTimings timings)
    : logger_(std::move(logger)),
      configuration_(configuration),
      proxyHost_(proxyHost),
      startRecovery_(std::move(startRecovery)),
      timings_(timings) {}

void HealthLoop::healthLoop(std::stop_token stop) {
  runEvery(stop, timings_.loopPeriod, [&] { pass(stop); });
}

void HealthLoop::pass(std::stop_token stop) {
  if (!configuration_.getSettings().isActive) {
    proxyHost_.setHealth(false, false, "等待 Quendari 启动监听。");
    return;
  }
  ProxyHostSupervisor& host = proxyHost_.supervisor();
  if (host.IsStarting()) return;
  if (!host.IsHealthy()) {
    // Every beat while it lasts; recovery lets one pass run at a time and keeps its cool-down.
    if (startRecovery_) startRecovery_();
    return;
  }
  ProxyHostRequest request;
  request.command = ProxyHostCommand::Health;
  auto answer = host.sendWithTimeout(stop, timings_.exchangeTimeout, request);
  if (!answer) {
    // One missed beat is forgiven. The pause is not cut short by a stop: it is brief.
    std::this_thread::sleep_for(timings_.healthRetryPause);
    answer = host.sendWithTimeout(stop, timings_.exchangeTimeout, request);
  }
  if (!answer) {
    logger_->Warn("代理宿主心跳失败。", answer.error());
    proxyHost_.setHealth(false, false, "代理核心心跳中断。");
    if (startRecovery_) startRecovery_();
    return;
  }
  // A failed answer (the driver not ready, say) is shown as it is and is no reason to restart.
  proxyHost_.setHealth(answer->success, answer->driverReady,
                       answer->message.empty() ? std::string("运行正常。") : answer->message);
}

}  // namespace zundra
