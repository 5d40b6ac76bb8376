/*
 * An advisory file lock marks the one running instance: the named lock file is opened or created,
 * then locked without waiting. The returned object carries the descriptor as its handle, and
 * closing that descriptor gives the lock up.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "platform/posix/system_error.h"
#include "platform/runtime_dir.h"

namespace zundra::platform {

void SingleInstance::releaseHandle(intptr_t handle) { ::close(static_cast<int>(handle)); }

Result<SingleInstance> AcquireSingleInstance(std::string_view name) {
  auto located = PipePath(std::string(name) + ".lock");
  if (!located) return located.error();
  const std::string& path = *located;
  // Close-on-exec: child programs must not keep the lock alive after this process ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SystemError("open", path, errno);
  // The lock file stays on disk after use, so the lock and not the file's existence shows that
  // another instance is running.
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
