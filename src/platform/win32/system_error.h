#pragma once
// Windows error codes become the system's errors once, here, with the failing call's name kept;
// and the UTF-8 ⇄ UTF-16 conversions every Windows call needs.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zundra::platform {

// "call: <the system's message>" for a Win32 error code (GetLastError).
Error SystemError(std::string_view call, uint32_t code);
// The same with the affected path: "call path: text".
Error SystemError(std::string_view call, std::string_view path, uint32_t code);
// SystemError(call, GetLastError()).
Error LastSystemError(std::string_view call);

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace zundra::platform
