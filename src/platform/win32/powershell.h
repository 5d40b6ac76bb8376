#pragma once
// Running a PowerShell script without a window and taking its standard output, and the IPv6
// binding switch built on it. The runner is a parameter so the script and the handling of its
// output can be checked without touching the machine's adapters.
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zundra::platform {

using ScriptRunner = std::function<Result<std::string>(const std::string& script)>;

// powershell.exe (from the search path) -NoProfile -NonInteractive -ExecutionPolicy Bypass
// -Command with UTF-8 output; killed after 30 s. A failure to start, a non-zero exit code or
// the time-out is an error.
Result<std::string> RunPowerShell(const std::string& script);

// The script that switches IPv6 off on every adapter where it is on (loopback adapters left
// alone) and prints one status line.
const std::string& IPv6ToggleScript();

// Runs the toggle script through `run` and returns the first line of its output, trimmed.
Result<std::string> DisableIPv6With(const ScriptRunner& run);

// A program of the system folder with its arguments, run hidden by the network repair.
struct SystemCommand {
  std::string program;
  std::vector<std::string> arguments;
};

// netsh.exe winsock reset.
SystemCommand SocketCatalogueResetCommand();
// powershell.exe switching IPv6 back on for the adapter `name` (quoted for PowerShell).
SystemCommand EnableIPv6Command(const std::string& name);
// powershell.exe switching IPv6 back on for every physical adapter that is up.
SystemCommand EnableIPv6OnActiveAdaptersCommand();

}  // namespace zundra::platform
