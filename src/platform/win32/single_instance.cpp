/*
 * Uses a named mutex's existence, not its ownership, as the sign of a running copy; the system
 * drops the name when the last handle closes, even after a crash.
 */
#include "platform/single_instance.h"

#include <windows.h>

#include <string>

#include "platform/win32/system_error.h"

namespace zundra::platform {

void SingleInstance::releaseHandle(intptr_t handle) { ::CloseHandle(reinterpret_cast<HANDLE>(handle)); }

Result<SingleInstance> AcquireSingleInstance(std::string_view name) {
  // One copy per session: the mutex lives in the session's own namespace.
  const std::string fullName = "Local\\" + std::string(name);
  HANDLE h = ::CreateMutexW(nullptr, FALSE, Wide(fullName).c_str());
  if (h == nullptr) return LastSystemError("CreateMutex " + fullName);
  // CreateMutex also succeeds for an existing name, so only the last error tells.
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(h);
    return anotherInstanceRunning();
  }
  return SingleInstance(reinterpret_cast<intptr_t>(h));
}

}  // namespace zundra::platform
