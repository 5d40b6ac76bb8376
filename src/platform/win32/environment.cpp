/*
 * Reads and changes the process environment through the wide-character API, converting names and
 * values at the boundary. An unset variable and an empty one stay distinct when read.
 */
#include "platform/environment.h"

#include <windows.h>

#include <cwchar>
#include <vector>

#include "platform/win32/system_error.h"

namespace zundra::platform {

std::optional<std::string> GetEnv(std::string_view name) {
  const std::wstring wname = Wide(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    // When the value fits, the result is its length without the terminator; otherwise it is the
    // size needed with it. A 300-character value first gives 301, then 300 after the resize. The
    // loop covers a value that grows between calls.
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    // Zero means either unset or empty, and only the last error tells which, hence its clearing
    // before the call.
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  // The block is a run of terminated strings closed by an empty one.
  for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
    // "=C:=C:\dir" entries are the per-drive folders, not variables.
    if (*p != L'=') entries.push_back(Narrow(p));
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

Status SetEnv(std::string_view name, std::string_view value) {
  if (!::SetEnvironmentVariableW(Wide(name).c_str(), Wide(value).c_str())) return LastSystemError("SetEnvironmentVariable");
  return okStatus();
}

Status UnsetEnv(std::string_view name) {
  // A null value deletes the variable; one that was not set already counts as success.
  if (!::SetEnvironmentVariableW(Wide(name).c_str(), nullptr) && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return LastSystemError("SetEnvironmentVariable");
  }
  return okStatus();
}

}  // namespace zundra::platform
