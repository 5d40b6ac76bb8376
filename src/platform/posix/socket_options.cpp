/*
 * Wraps the socket calls that differ between systems, reporting failures as a Status or an
 * error_code. On Linux, sockets are opened or accepted already non-blocking and close-on-exec;
 * elsewhere those calls answer operation_not_supported, which MakesNonBlockingSockets tells a
 * caller beforehand. An outgoing connection runs from OpenNonBlockingTcpSocket through
 * StartConnect to ConnectOutcome, once the socket has become writable.
 */
#include "platform/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/system_error.h"

namespace zundra::platform {

// Idle time and probe interval both get the period, so with 30 seconds the first probe follows 30
// seconds of silence and unanswered ones repeat every 30. A failure part-way leaves the options
// already set in place.
Status SetTcpKeepAlive(NativeSocket socket, std::chrono::seconds period) {
  int fd = static_cast<int>(socket);
  int on = 1;
  // The kernel rejects a time of zero, so a period of 0 or less becomes 1 second.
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

namespace {
// Must run straight after the failed call, before anything else can change errno.
std::error_code lastError() { return {errno, std::system_category()}; }
}  // namespace

bool MakesNonBlockingSockets() {
#if defined(__linux__)
  return true;
#else
  return false;
#endif
}

// The output socket is written on success alone; after an error it keeps the caller's value.
std::error_code OpenNonBlockingTcpSocket(bool ipv6, NativeSocket& socket) {
#if defined(__linux__)
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return lastError();
  socket = static_cast<NativeSocket>(fd);
  return {};
#else
  (void)ipv6, (void)socket;
  return std::make_error_code(std::errc::operation_not_supported);
#endif
}

// With no connection waiting, this returns the system's EAGAIN error at once when the listener is
// non-blocking. Both outputs stay untouched on failure.
std::error_code AcceptNonBlocking(NativeSocket listener, NativeSocket& socket, std::uint16_t& peerPort) {
#if defined(__linux__)
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  int fd = -1;
  do {
    fd = ::accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&peer), &length,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return lastError();
  socket = static_cast<NativeSocket>(fd);
  // The family of the peer address decides which layout holds the port. It arrives in network byte
  // order, so the bytes 0x1F 0x90 become 8080.
  peerPort = peer.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port)
                                        : ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
  return {};
#else
  (void)listener, (void)socket, (void)peerPort;
  return std::make_error_code(std::errc::operation_not_supported);
#endif
}

std::error_code StartConnect(NativeSocket socket, const void* address, std::size_t length) {
  int result = -1;
  do {
    result = ::connect(static_cast<int>(socket), static_cast<const sockaddr*>(address), static_cast<socklen_t>(length));
  } while (result != 0 && errno == EINTR);
  if (result == 0) return {};
  // For a non-blocking socket this is the normal answer, not a failure: the handshake goes on in
  // the background and its result is fetched later through ConnectOutcome.
  if (errno == EINPROGRESS) return std::make_error_code(std::errc::operation_in_progress);
  return lastError();
}

// Reading SO_ERROR also clears it, so the outcome should be taken once and kept.
std::error_code ConnectOutcome(NativeSocket socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return lastError();
  // An error of 0 makes an error_code that tests false, which means connected.
  return {error, std::system_category()};
}

void CloseNativeSocket(NativeSocket socket) { ::close(static_cast<int>(socket)); }

}  // namespace zundra::platform
