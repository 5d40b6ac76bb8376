#include "upstream/owned_socket.h"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <tuple>
#include <utility>

#include "platform/socket_options.h"

namespace zundra {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

#if !defined(ASIO_HAS_IOCP)
// The library keeps a socket's modes in its implementation, out of public reach; a derived
// class may name the member, and the pointer to it serves on any socket.
struct SocketState : asio::ip::tcp::socket {
  static auto implementation() { return &SocketState::impl_; }
};
#endif

// The system's error numbers in the library's own category, so they compare equal to its codes
// (would_block, no_descriptors...) as the errors of its own calls do.
std::error_code inLibraryTerms(std::error_code ec) {
  if (ec && ec.category() == std::system_category()) return {ec.value(), asio::error::get_system_category()};
  return ec;
}

// Takes `native` over: the library learns that it is non-blocking already (no mode switch before
// the first wait) and that it is no duplicate (closing it leaves the event loop by itself).
std::error_code adopt(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol, platform::NativeSocket native) {
  std::error_code ec;
  socket.assign(protocol, static_cast<asio::ip::tcp::socket::native_handle_type>(native), ec);
  if (ec) {
    platform::CloseNativeSocket(native);
    return ec;
  }
#if !defined(ASIO_HAS_IOCP)
  (socket.*SocketState::implementation()).get_implementation().state_ =
      asio::detail::socket_ops::stream_oriented | asio::detail::socket_ops::non_blocking;
#endif
  return {};
}

}  // namespace

std::error_code openNonBlocking(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol) {
  std::error_code ec;
  if (!platform::MakesNonBlockingSockets()) {
    socket.open(protocol, ec);
    if (!ec) socket.non_blocking(true, ec);
    return ec;
  }
  platform::NativeSocket native = 0;
  ec = inLibraryTerms(platform::OpenNonBlockingTcpSocket(protocol == asio::ip::tcp::v6(), native));
  return ec ? ec : adopt(socket, protocol, native);
}

std::error_code acceptNonBlocking(asio::ip::tcp::acceptor& listener, const asio::ip::tcp& protocol,
                                  asio::ip::tcp::socket& socket, std::uint16_t& peerPort) {
  platform::NativeSocket native = 0;
  const std::error_code ec = inLibraryTerms(
      platform::AcceptNonBlocking(static_cast<platform::NativeSocket>(listener.native_handle()), native, peerPort));
  return ec ? ec : adopt(socket, protocol, native);
}

asio::awaitable<std::error_code> acceptNext(asio::ip::tcp::acceptor& listener, const asio::ip::tcp& protocol,
                                            asio::ip::tcp::socket& socket, std::uint16_t& peerPort) {
  if (!platform::MakesNonBlockingSockets()) {
    asio::ip::tcp::endpoint remote;
    auto [ec, accepted] = co_await listener.async_accept(remote, kNoThrow);
    socket = std::move(accepted);
    peerPort = remote.port();
    co_return ec;
  }
  std::error_code ec;
  if (!listener.non_blocking()) listener.non_blocking(true, ec);
  while (!ec && (ec = acceptNonBlocking(listener, protocol, socket, peerPort)) == asio::error::would_block)
    std::tie(ec) = co_await listener.async_wait(asio::ip::tcp::acceptor::wait_read, kNoThrow);
  co_return ec;
}

asio::awaitable<std::error_code> connectNonBlocking(asio::ip::tcp::socket& socket,
                                                    const asio::ip::tcp::endpoint& endpoint) {
  if (!platform::MakesNonBlockingSockets()) {
    auto [ec] = co_await socket.async_connect(endpoint, kNoThrow);
    co_return ec;
  }
  const auto native = static_cast<platform::NativeSocket>(socket.native_handle());
  std::error_code ec = platform::StartConnect(native, endpoint.data(), endpoint.size());
  if (ec != std::errc::operation_in_progress) co_return inLibraryTerms(ec);
  auto [waitError] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, kNoThrow);
  if (waitError) co_return waitError;
  co_return inLibraryTerms(platform::ConnectOutcome(native));
}

}  // namespace zundra
