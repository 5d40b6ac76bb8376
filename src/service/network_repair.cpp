/*
 * Runs the repair as a sequence that stops at the first fatal failure: socket catalogue reset,
 * optional IPv6 restore, marker removal. The marker decides which adapters are restored, and it is
 * deleted only once the restore step has run through. Failures on single listed adapters are
 * logged and passed over, while a failure of the reset or of the general restore becomes the
 * answer.
 */
#include "service/network_repair.h"

#include <filesystem>
#include <utility>

#include "base/deadline_stop.h"
#include "base/go_format.h"
#include "base/paths.h"
#include "platform/files.h"
#include "platform/ipv6_binding.h"
#include "platform/socket_catalogue.h"
#include "service/service_answers.h"

namespace zundra {

NetworkRepair::NetworkRepair(std::shared_ptr<FileLogger> logger, std::string markerDirectory)
    : logger_(std::move(logger)), markerPath_(joinPath({markerDirectory, kIPv6MarkerFileName})) {}

IPv6MarkerReading NetworkRepair::readIPv6DisabledMarkerList() const {
  auto text = platform::ReadFileUpTo(markerPath_, kIPv6MarkerMaxBytes);
  // A failed read gives a default reading, which sends the repair down the general restore path.
  if (!text) return {};
  return readIPv6MarkerText(*text);
}

void NetworkRepair::clearIPv6DisabledMarker() const {
  std::error_code ignored;
  std::filesystem::remove(markerPath_, ignored);
}

void NetworkRepair::restoreListed(std::stop_token stop, const std::vector<std::string>& names) {
  logger_->Info(goFormat("按 IPv6 禁用标记清单恢复 %d 块网卡：%s。", static_cast<int64_t>(names.size()),
                         joinAdapterNames(names, ", ")));
  std::vector<std::string> failed;
  for (const std::string& name : names) {
    Result<int> ran = platform::EnableIPv6OnAdapter(stop, name);
    if (ran && *ran == 0) {
      logger_->Info(goFormat("IPv6 已恢复：%s。", name));
      continue;
    }
    // -1 stands for a program that gave no exit code; the attached error then holds the reason.
    int64_t code = ran ? *ran : -1;
    std::optional<Error> error;
    if (!ran) error = ran.error();
    logger_->Warn(goFormat("IPv6 恢复失败：%s（退出码 %d）。", name, code), error);
    failed.push_back(name);
  }
  if (!failed.empty()) {
    logger_->Warn(goFormat("IPv6 恢复存在失败项（共 %d 个）：%s。标记仍将被删除，下次启动会重新全量关闭。",
                           static_cast<int64_t>(failed.size()), joinAdapterNames(failed, ", ")));
  }
}

ServiceResponse NetworkRepair::repairNetwork(std::stop_token stop, const ServiceRequest& request) {
  // One deadline covers the whole repair: a reset that takes 30 s leaves 60 s for the IPv6 work.
  DeadlineStopSource limited(stop, kNetworkRepairLimit);
  const std::stop_token bounded = limited.token();

  Result<int> reset = platform::ResetSocketCatalogue(bounded);
  // Returning here leaves IPv6 and the marker untouched, so the request can be repeated.
  if (!reset) return failureAnswer(request, "WINSOCK_RESET_FAILED", reset.error().text());
  if (*reset != 0) {
    return failureAnswer(request, "WINSOCK_RESET_FAILED",
                     goFormat("Winsock 重置失败，退出码 %d。", static_cast<int64_t>(*reset)));
  }

  // An absent flag counts as false, and the repair then ends after the reset.
  if (request.toggleIpv6.value_or(false)) {
    IPv6MarkerReading marker = readIPv6DisabledMarkerList();
    // Only this kind uses the listed names; each other kind restores the active adapters.
    if (marker.kind == IPv6MarkerReading::Kind::All) {
      restoreListed(bounded, marker.names);
    } else {
      Result<int> restored = platform::EnableIPv6OnActiveAdapters(bounded);
      if (!restored) return failureAnswer(request, "IPV6_RESTORE_FAILED", restored.error().text());
      if (*restored != 0) {
        return failureAnswer(request, "IPV6_RESTORE_FAILED",
                         goFormat("IPv6 恢复失败，退出码 %d。", static_cast<int64_t>(*restored)));
      }
    }
    // Reached even when some listed adapters failed, but not when the general restore failed.
    clearIPv6DisabledMarker();
  }
  return successAnswer(request, "网络修复已完成；Winsock 重置可能需要重启电脑后生效。");
}

}  // namespace zundra
