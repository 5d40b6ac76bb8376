/*
 * Switches TCP keep-alive on for a socket and sets its timing, stopping at the first option that
 * fails. The error text names that option. The number of unanswered probes before the connection
 * drops is left at the system's setting.
 */
#include "platform/tcp_keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zundra::platform {

namespace {
Status setInt(NativeSocket socket, int level, int name, int value, const char* what) {
  if (::setsockopt(static_cast<int>(socket), level, name, &value, sizeof value) != 0) {
    return Error(std::string("setsockopt ") + what + ": " + std::strerror(errno));
  }
  return {};
}
}  // namespace

Status EnableTcpKeepAlive(NativeSocket socket, std::chrono::seconds period) {
  // Zero and negative periods become 1, as the kernel refuses 0.
  int secs = static_cast<int>(period.count() > 0 ? period.count() : 1);
  if (auto s = setInt(socket, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"); !s) return s;
  if (auto s = setInt(socket, IPPROTO_TCP, TCP_KEEPIDLE, secs, "TCP_KEEPIDLE"); !s) return s;
  return setInt(socket, IPPROTO_TCP, TCP_KEEPINTVL, secs, "TCP_KEEPINTVL");
}

}  // namespace zundra::platform
