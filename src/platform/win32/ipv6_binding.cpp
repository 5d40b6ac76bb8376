/*
 * Switches IPv6 on or off for network adapters: disabling runs a script and returns its text,
 * while enabling launches a prepared command under a stop token and returns the integer RunHidden
 * gives.
 */
#include "platform/ipv6_binding.h"

#include "platform/spawn.h"
#include "platform/win32/powershell.h"

namespace zundra::platform {

Result<std::string> DisableIPv6OnAdapters() { return DisableIPv6With(RunPowerShell); }

Result<int> EnableIPv6OnAdapter(std::stop_token stop, const std::string& name) {
  const SystemCommand command = EnableIPv6Command(name);
  return RunHidden(std::move(stop), command.program, command.arguments);
}

Result<int> EnableIPv6OnActiveAdapters(std::stop_token stop) {
  const SystemCommand command = EnableIPv6OnActiveAdaptersCommand();
  return RunHidden(std::move(stop), command.program, command.arguments);
}

}  // namespace zundra::platform
