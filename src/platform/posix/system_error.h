#pragma once
// Native error numbers become the system's errors once, here, with the failing call's name kept.
#include <string_view>

#include "base/error.h"

namespace zundra::platform {

// "call: no such file or directory" (the C library's text, first letter lower-cased).
Error SystemError(std::string_view call, int errorNumber);
// The same with the affected path: "call path: text".
Error SystemError(std::string_view call, std::string_view path, int errorNumber);

}  // namespace zundra::platform
