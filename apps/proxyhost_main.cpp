// Entry of Zundra.ProxyHost: no arguments, exit code 0 on every way out.
#include "proxyhost/control_loop.h"
#include "proxyhost/platform_driver.h"

int main() {
  return zundra::runProxyHost([](zundra::InterceptionEvents& events) { return zundra::newPlatformNetFilterDriver(events); });
}
