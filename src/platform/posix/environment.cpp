/*
 * Reads and changes the process environment. Results are copies, so they do not point into storage
 * that a later change may replace, and names and values are copied into strings because the C
 * calls need a terminating null.
 */
#include "platform/environment.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/posix/system_error.h"

extern char** environ;

namespace zundra::platform {

// A variable set to nothing gives an empty string; only an unset one gives no value.
std::optional<std::string> GetEnv(std::string_view name) {
  const char* v = ::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

Status SetEnv(std::string_view name, std::string_view value) {
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) return SystemError("setenv", errno);
  return okStatus();
}

Status UnsetEnv(std::string_view name) {
  if (::unsetenv(std::string(name).c_str()) != 0) return SystemError("unsetenv", errno);
  return okStatus();
}

}  // namespace zundra::platform
