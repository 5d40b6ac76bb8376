/*
 * Builds the platform's interception driver by passing the engine's event sink to the SDK-based
 * factory.
 */
#include "proxyhost/platform_driver.h"

#include "proxyhost/nf/sdk_driver.h"

namespace zundra {

std::unique_ptr<NetFilterDriver> newPlatformNetFilterDriver(InterceptionEvents& events) {
  return nf::newSdkNetFilterDriver(events);
}

}  // namespace zundra
