/*
 * Connects the settings to the proxy host and records the outcome as health. bringUp starts the
 * host, then has syncPolicy send the policy; setHealth builds a whole new record and swaps it in,
 * so getHealth does not see a half-written one.
 */
#include "service/proxy_host_link.h"

#include <string_view>
#include <utility>

#include "core/process_policy.h"
#include "service/configuration.h"
#include "service/proxy_host_supervisor.h"

namespace zundra {

ProxyHostLink::ProxyHostLink(std::shared_ptr<FileLogger> logger_, std::shared_ptr<ProxyHostSupervisor> supervisor_,
                             const Configuration& configuration_, UtcClock clock_)
    : logger(std::move(logger_)),
      proxyHost(std::move(supervisor_)),
      configuration(configuration_),
      clock(std::move(clock_)) {
  health.serviceHealthy = true;
}

bool ProxyHostLink::bringUp(std::stop_token stop) {
  constexpr std::string_view kNotReady = "代理核心未就绪，目标进程将保持阻断或暂停。";
  if (Status started = proxyHost->Start(stop); !started) {
    logger->Warn("代理宿主暂时不可用，服务将继续监听并自动恢复。", started.error());
    setHealth(false, false, std::string(kNotReady));
    return false;
  }
  if (Status synced = syncPolicy(stop); !synced) {
    logger->Warn("初始策略同步失败，服务将自动恢复。", synced.error());
    setHealth(false, false, std::string(kNotReady));
    return false;
  }
  // DriverReady is read after syncPolicy because the answer to SetPolicy refreshes it.
  setHealth(true, proxyHost->DriverReady(), "服务和代理核心运行正常。");
  return true;
}

Status ProxyHostLink::syncPolicy(std::stop_token stop) {
  const ProfileSettings current = configuration.getSettings();
  ProxyHostRequest request;
  request.command = ProxyHostCommand::SetPolicy;
  // Inactive: no targets (sent as null) and no blocking.
  if (current.isActive) {
    request.targetProcessNames = EffectiveProcessNames(current);
    request.blockLocalIp = current.blockLocalIp;
  }
  auto answer = proxyHost->sendWithTimeout(stop, kProxyHostExchangeTimeout, std::move(request));
  if (!answer) return answer.error();
  // The host answered but refused: its own message becomes the error, and bringUp treats it like a
  // failed exchange.
  if (!answer->success) return Error(answer->message);
  return okStatus();
}

// A default stop token cannot fire, so the shutdown handshake is not cut short by the stop that
// led here.
void ProxyHostLink::stop() { (void)proxyHost->Stop(std::stop_token()); }

HealthSnapshot ProxyHostLink::getHealth() const {
  std::lock_guard lock(healthMu);
  return health;
}

void ProxyHostLink::setHealth(bool proxyHostHealthy, bool driverReady, std::string message) {
  HealthSnapshot next;
  next.serviceHealthy = true;
  next.proxyHostHealthy = proxyHostHealthy;
  next.driverReady = driverReady;
  next.message = std::move(message);
  // The note is fetched before healthMu is taken, so a callback that reads the health does not
  // deadlock. Message "A" with note "B" is shown as "A B".
  if (healthNote) {
    if (std::string note = healthNote(); !note.empty()) next.message += " " + note;
  }
  next.updatedAt = clock();
  std::lock_guard lock(healthMu);
  health = std::move(next);
}

}  // namespace zundra
