#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/posix/system_error.h"
#include "platform/runtime_dir.h"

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
  ::close(static_cast<int>(std::exchange(handle_, kNone)));
}

Result<SingleInstance> AcquireSingleInstance(std::string_view name) {
  const std::string path = PipePath(std::string(name) + ".lock");
  // Close-on-exec: child programs must not keep the lock alive after this process ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SystemError("open", path, errno);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return anotherInstanceRunning();
    return SystemError("flock", path, err);
  }
  return SingleInstance(fd);
}

}  // namespace zundra::platform
