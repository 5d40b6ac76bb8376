#pragma once
// Resetting the system's socket provider catalogue, which interception software may leave
// damaged. Systems without such a catalogue have nothing to reset.

#include <stop_token>

#include "base/error.h"

namespace zundra::platform {

// Runs the reset like a helper program: its exit code (0 done), or an error when it could not
// run. A reset still running when `stop` fires is ended and reports a non-zero code.
Result<int> ResetSocketCatalogue(std::stop_token stop);

}  // namespace zundra::platform
