#include "platform/environment.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/posix/system_error.h"

namespace zundra::platform {

std::optional<std::string> GetEnv(std::string_view name) {
  const char* v = ::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string GetEnvOrEmpty(std::string_view name) { return GetEnv(name).value_or(std::string()); }

Status SetEnv(std::string_view name, std::string_view value) {
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) return SystemError("setenv", errno);
  return okStatus();
}

Status UnsetEnv(std::string_view name) {
  if (::unsetenv(std::string(name).c_str()) != 0) return SystemError("unsetenv", errno);
  return okStatus();
}

}  // namespace zundra::platform
