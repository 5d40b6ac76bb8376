#include "platform/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/posix/system_error.h"

namespace zundra::platform {

Status SetTcpKeepAlive(NativeSocket socket, std::chrono::seconds period) {
  int fd = static_cast<int>(socket);
  int on = 1;
  int secs = static_cast<int>(period.count() < 1 ? 1 : period.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return SystemError("setsockopt", errno);
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0) return SystemError("setsockopt", errno);
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) return SystemError("setsockopt", errno);
  return {};
}

bool AcceptedSocketsInheritTcpOptions() {
#if defined(__linux__)
  // Linux clones the listener's socket for each connection, its keep-alive times and Nagle
  // switch included.
  return true;
#else
  return false;
#endif
}

Status ShareListenerPort(NativeSocket socket) {
#if defined(__linux__)
  // Linux spreads connections over such a group by a hash of their addresses, and lets only
  // sockets of the same user join it. (Elsewhere the option exists without the spreading.)
  int on = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    return SystemError("setsockopt", errno);
  return {};
#else
  (void)socket;
  return Error("setsockopt: listeners cannot share a port here", ErrorKind::NotSupported);
#endif
}

}  // namespace zundra::platform
