#include "platform/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>

#include "platform/posix/system_error.h"

namespace zundra::platform {

Result<uint64_t> RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return SystemError("getrlimit", errno);
  if (limit.rlim_cur >= limit.rlim_max) return static_cast<uint64_t>(limit.rlim_cur);
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return SystemError("setrlimit", errno);
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace zundra::platform
