#include "platform/environment.h"

#include <windows.h>

#include <vector>

#include "platform/win32/system_error.h"

namespace zundra::platform {

std::optional<std::string> GetEnv(std::string_view name) {
  const std::wstring wname = Wide(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

std::string GetEnvOrEmpty(std::string_view name) { return GetEnv(name).value_or(std::string()); }

Status SetEnv(std::string_view name, std::string_view value) {
  if (!::SetEnvironmentVariableW(Wide(name).c_str(), Wide(value).c_str())) return LastSystemError("SetEnvironmentVariable");
  return okStatus();
}

Status UnsetEnv(std::string_view name) {
  if (!::SetEnvironmentVariableW(Wide(name).c_str(), nullptr) && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return LastSystemError("SetEnvironmentVariable");
  }
  return okStatus();
}

}  // namespace zundra::platform
