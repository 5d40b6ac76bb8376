/*
 * Builds the platform's interception driver by passing the engine's event sink to the Linux
 * factory.
 */
#include "proxyhost/platform_driver.h"

#include "proxyhost/linux/linux_driver.h"

namespace zundra {

std::unique_ptr<NetFilterDriver> newPlatformNetFilterDriver(InterceptionEvents& events) {
  return newLinuxNetFilterDriver(events);
}

}  // namespace zundra
