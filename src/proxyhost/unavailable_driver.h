#pragma once
// The driver of a build without an interception layer: it never becomes ready, and its Start
// says so plainly, so the service sees an honest start failure instead of a proxy that
// silently intercepts nothing.

#include <memory>

#include "proxyhost/interception_events.h"
#include "proxyhost/netfilter_driver.h"

namespace zundra {

inline constexpr const char* kInterceptionUnavailableText =
    "流量拦截驱动不可用：本平台尚未接入 NetFilter 拦截实现，无法接管进程连接";

std::unique_ptr<NetFilterDriver> newUnavailableNetFilterDriver(InterceptionEvents& events);

}  // namespace zundra
