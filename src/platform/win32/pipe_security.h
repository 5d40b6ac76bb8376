#pragma once
// The access rules of the two pipes as security descriptors, and the admission check of the
// service pipe's clients.
#include <windows.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace zundra::platform {

// Full access for LocalSystem, read and write for the built-in Administrators group.
inline constexpr std::string_view kServicePipeSddl = "D:(A;;GA;;;SY)(A;;GRGW;;;BA)";

// "D:(A;;GA;;;<SID>)" for this program's own user. Errors: "读取当前用户失败: %w".
Result<std::string> ControlPipeSddl();

struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

// Errors: "解析安全描述符失败: %w".
Result<SecurityDescriptor> ParseSddl(std::string_view sddl);

// True when the calling thread's token (impersonating a client) holds the enabled
// Administrators group or is LocalSystem. Errors: "无法读取客户端令牌: %w" and the SID
// builder's own failure.
Result<bool> ImpersonatedClientIsAdmin();

}  // namespace zundra::platform
