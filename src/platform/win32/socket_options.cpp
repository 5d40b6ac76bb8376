#include "platform/socket_options.h"

#include <winsock2.h>
#include <mstcpip.h>

#include "platform/win32/system_error.h"

namespace zundra::platform {

Status SetTcpKeepAlive(NativeSocket socket, std::chrono::seconds period) {
  const auto ms = static_cast<ULONG>(std::chrono::milliseconds(period < std::chrono::seconds(1) ? std::chrono::seconds(1) : period).count());
  tcp_keepalive settings{1, ms, ms};
  DWORD returned = 0;
  if (::WSAIoctl(static_cast<SOCKET>(socket), SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned,
                 nullptr, nullptr) != 0) {
    return SystemError("WSAIoctl", static_cast<uint32_t>(::WSAGetLastError()));
  }
  return {};
}

// Keep-alive times set through SIO_KEEPALIVE_VALS are not documented to pass to accepted sockets.
bool AcceptedSocketsInheritTcpOptions() { return false; }

// SO_REUSEADDR here lets a second socket take a bound port over rather than share its
// connections, so every connection arrives at one listener.
Status ShareListenerPort(NativeSocket) {
  return Error("setsockopt: listeners cannot share a port here", ErrorKind::NotSupported);
}

// The portable library's own accept and connect serve here (overlapped sockets).
bool MakesNonBlockingSockets() { return false; }

std::error_code OpenNonBlockingTcpSocket(bool, NativeSocket&) {
  return std::make_error_code(std::errc::operation_not_supported);
}

std::error_code AcceptNonBlocking(NativeSocket, NativeSocket&, std::uint16_t&) {
  return std::make_error_code(std::errc::operation_not_supported);
}

std::error_code StartConnect(NativeSocket, const void*, std::size_t) {
  return std::make_error_code(std::errc::operation_not_supported);
}

std::error_code ConnectOutcome(NativeSocket) { return std::make_error_code(std::errc::operation_not_supported); }

void CloseNativeSocket(NativeSocket socket) { ::closesocket(static_cast<SOCKET>(socket)); }

}  // namespace zundra::platform
