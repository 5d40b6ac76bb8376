/*
 * Ownership of the lock is the handle value alone: moves and Release swap kNone in as they take
 * it, so a lock is given up once however often it is moved or released.
 */
#include "platform/single_instance.h"

#include <utility>

namespace zundra::platform {

Error anotherInstanceRunning() { return Error("已有另一个实例正在运行", ErrorKind::AlreadyExists); }

bool isAnotherInstanceRunning(const Error& error) { return error.is(ErrorKind::AlreadyExists); }

SingleInstance::SingleInstance(SingleInstance&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
  if (this != &other) {
    // A lock already held here must go first, or overwriting the handle would leak it.
    Release();
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

void SingleInstance::Release() {
  if (handle_ == kNone) return;
  releaseHandle(std::exchange(handle_, kNone));
}

}  // namespace zundra::platform
