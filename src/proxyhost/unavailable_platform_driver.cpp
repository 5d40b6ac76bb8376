/*
 * Binds the platform driver factory to the driver that never becomes ready.
 */
#include "proxyhost/platform_driver.h"

#include "proxyhost/unavailable_driver.h"

namespace zundra {

std::unique_ptr<NetFilterDriver> newPlatformNetFilterDriver(InterceptionEvents& events) {
  return newUnavailableNetFilterDriver(events);
}

}  // namespace zundra
