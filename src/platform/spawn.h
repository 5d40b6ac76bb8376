#pragma once
// Running helper programs without a window and without their output.
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace zundra::platform {

// Starts `program` (searched on PATH when it names no directory) with `arguments`, standard
// streams on the null device, in its own process group, and waits for it to end. When `stop`
// fires first the program's group is killed. Returns the exit code; a program ended by a signal
// (including the kill on stop) reports 128 + the signal number. Errors only when the program
// cannot be started or waited for.
Result<int> RunHidden(std::stop_token stop, const std::string& program, const std::vector<std::string>& arguments);

}  // namespace zundra::platform
