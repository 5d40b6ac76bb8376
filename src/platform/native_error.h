#pragma once
// The shared shape of a failed system call's error, for both platforms' SystemError.
#include <string_view>

#include "base/error.h"

namespace zundra::platform {

// "call: text", or "call path: text" when the call worked on a path; the native kind is kept.
Error callFailed(std::string_view call, std::string_view path, const Error& native);

}  // namespace zundra::platform
