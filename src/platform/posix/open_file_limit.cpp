/*
 * Raises the process's limit on open files and helps a listener that has run out of them. A spare
 * descriptor is held open so that, at the limit, it can be given up for a moment to accept a
 * waiting connection and close it; otherwise that connection would stay queued and keep the
 * listener readable.
 */
#include "platform/open_file_limit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/system_error.h"

namespace zundra::platform {

Result<uint64_t> RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return SystemError("getrlimit", errno);
  // Already at the hard limit, beyond which an unprivileged process cannot go.
  if (limit.rlim_cur >= limit.rlim_max) return static_cast<uint64_t>(limit.rlim_cur);
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return SystemError("setrlimit", errno);
  return static_cast<uint64_t>(limit.rlim_cur);
}

namespace {
int64_t openSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
}  // namespace

SpareDescriptor::SpareDescriptor() : held_(openSpare()) {}

SpareDescriptor::~SpareDescriptor() {
  if (held_ >= 0) ::close(static_cast<int>(held_));
}

SpareDescriptor::Outcome SpareDescriptor::closeWaitingConnection(NativeSocket listener) {
  std::lock_guard lock(mu_);
  const int fd = static_cast<int>(listener);
  pollfd ready{fd, POLLIN, 0};
  // A zero timeout only looks: with no client waiting, the spare is not given up.
  if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0) return Outcome::NonePending;
  // The spare may be missing because an earlier reopening failed, so it is tried again here.
  if (held_ < 0) held_ = openSpare();
  if (held_ < 0) return Outcome::Unavailable;
  ::close(static_cast<int>(held_));
  const int taken = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  // Saved now, because the close and the reopening below can change errno.
  const int acceptError = errno;
  if (taken >= 0) ::close(taken);
  held_ = openSpare();
  if (taken >= 0) return Outcome::Closed;
  // The client can leave between the poll and the accept, which then finds an empty queue; that
  // counts as nothing pending, not as a failure.
  return acceptError == EAGAIN || acceptError == EWOULDBLOCK ? Outcome::NonePending : Outcome::Unavailable;
}

}  // namespace zundra::platform
