/*
 * Builds a SetPolicy request from one copy of the settings, so both policy fields agree, and folds
 * the exchange into a Status: a failed exchange and an answered refusal both come back as errors.
 */
#include "core/process_policy.h"
#include "service/proxy_host_supervisor.h"
#include "service/service_runtime.h"

namespace zundra {

Status ServiceRuntime::syncPolicy(std::stop_token stop) {
  const ProfileSettings current = getSettings();
  ProxyHostRequest request;
  request.command = ProxyHostCommand::SetPolicy;
  // Inactive: no targets (sent as null) and no blocking.
  if (current.isActive) {
    request.targetProcessNames = EffectiveProcessNames(current);
    request.blockLocalIp = current.blockLocalIp;
  }
  auto answer = proxyHost->sendWithTimeout(stop, kProxyHostExchangeTimeout, std::move(request));
  if (!answer) return answer.error();
  if (!answer->success) return Error(answer->message);
  return okStatus();
}

}  // namespace zundra
