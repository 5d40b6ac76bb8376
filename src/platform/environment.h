#pragma once
// Process environment variables (UTF-8 names and values; the Windows side converts to UTF-16).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zundra::platform {

// The variable's value, or nothing when it is not set. An empty value is returned as "".
std::optional<std::string> GetEnv(std::string_view name);
// The value, or "" when the variable is not set.
std::string GetEnvOrEmpty(std::string_view name);
// This process's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();
Status SetEnv(std::string_view name, std::string_view value);
Status UnsetEnv(std::string_view name);

}  // namespace zundra::platform
