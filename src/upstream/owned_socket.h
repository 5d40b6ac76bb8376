#pragma once
// Sockets the relay makes or accepts itself, non-blocking from their first system call, handed
// to the portable library without the mode switch it would make for each.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <system_error>

namespace zundra {

// Opens `socket` for `protocol`: non-blocking from the start where the system can, else through
// the library (then switched to non-blocking by it).
std::error_code openNonBlocking(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol);

// Accepts the next connection waiting on `listener` into `socket` without waiting, with the port
// it came from; would_block when none waits. Where the system cannot make sockets non-blocking as
// it accepts them, fails with operation_not_supported and the library's accept is to be used.
std::error_code acceptNonBlocking(asio::ip::tcp::acceptor& listener, const asio::ip::tcp& protocol,
                                  asio::ip::tcp::socket& socket, std::uint16_t& peerPort);

// Takes the next connection off `listener` into `socket`, with the port it came from, waiting
// for one when none is queued: by hand where the system makes sockets non-blocking as it accepts
// them (the listener is then switched to non-blocking, so a hand-made accept never blocks the
// loop), else through the library's accept.
asio::awaitable<std::error_code> acceptNext(asio::ip::tcp::acceptor& listener, const asio::ip::tcp& protocol,
                                            asio::ip::tcp::socket& socket, std::uint16_t& peerPort);

// Connects a socket opened by openNonBlocking: the connect is started by hand and its end read
// once the socket turns writable, sparing the library's extra poll; through the library where the
// system cannot.
asio::awaitable<std::error_code> connectNonBlocking(asio::ip::tcp::socket& socket,
                                                    const asio::ip::tcp::endpoint& endpoint);

}  // namespace zundra
