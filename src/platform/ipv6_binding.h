#pragma once
// Switching the IPv6 protocol off on the machine's network adapters.

#include <string>

#include "base/error.h"

namespace zundra::platform {

// Switches IPv6 off on every adapter where it is on, loopback adapters excluded, and returns
// the outcome as one status line: "OFF|" (none had it on), "DISABLED|a,b" (switched off on
// these; adapters that refused are left out), "NOADAPTER|" (the machine has no IPv6 binding)
// or "ERROR|text". An error means the step could not run at all.
Result<std::string> DisableIPv6OnAdapters();

}  // namespace zundra::platform
