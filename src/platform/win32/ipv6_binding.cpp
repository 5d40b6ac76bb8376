#include "platform/ipv6_binding.h"

#include "platform/win32/powershell.h"

namespace zundra::platform {

Result<std::string> DisableIPv6OnAdapters() { return DisableIPv6With(RunPowerShell); }

}  // namespace zundra::platform
