#pragma once
// The interception driver of the platform this program was built for.

#include <memory>

#include "proxyhost/interception_events.h"
#include "proxyhost/netfilter_driver.h"

namespace zundra {

std::unique_ptr<NetFilterDriver> newPlatformNetFilterDriver(InterceptionEvents& events);

}  // namespace zundra
