#pragma once
// Switching the IPv6 protocol off on the machine's network adapters, and back on.

#include <stop_token>
#include <string>

#include "base/error.h"

namespace zundra::platform {

// Switches IPv6 off on every adapter where it is on, loopback adapters excluded, and returns
// the outcome as one status line: "OFF|" (none had it on), "DISABLED|a,b" (switched off on
// these; adapters that refused are left out), "NOADAPTER|" (the machine has no IPv6 binding)
// or "ERROR|text". An error means the step could not run at all.
Result<std::string> DisableIPv6OnAdapters();

// The switch back on works like a helper program run: the result is its exit code (0 done,
// non-zero refused, for example an adapter of that name does not exist), an error only when the
// step could not run at all. A step still running when `stop` fires is ended and reports a
// non-zero code.
// Switches IPv6 back on for the adapter named `name`.
Result<int> EnableIPv6OnAdapter(std::stop_token stop, const std::string& name);
// Switches IPv6 back on for every adapter that is up, loopback adapters excluded.
Result<int> EnableIPv6OnActiveAdapters(std::stop_token stop);

}  // namespace zundra::platform
