#include "platform/single_instance.h"

#include <windows.h>

#include <string>
#include <utility>

#include "platform/win32/system_error.h"

namespace zundra::platform {

Error anotherInstanceRunning() { return Error("已有另一个实例正在运行", ErrorKind::AlreadyExists); }

SingleInstance::SingleInstance(SingleInstance&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

void SingleInstance::Release() {
  if (handle_ == kNone) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, kNone)));
}

Result<SingleInstance> AcquireSingleInstance(std::string_view name) {
  // One copy per session: the mutex lives in the session's own namespace.
  const std::string fullName = "Local\\" + std::string(name);
  HANDLE h = ::CreateMutexW(nullptr, FALSE, Wide(fullName).c_str());
  if (h == nullptr) return LastSystemError("CreateMutex " + fullName);
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(h);
    return anotherInstanceRunning();
  }
  return SingleInstance(reinterpret_cast<intptr_t>(h));
}

}  // namespace zundra::platform
