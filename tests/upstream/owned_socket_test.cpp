#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <tuple>

#include "platform/socket_options.h"
#include "support/asio_run.h"
#include "upstream/net_error.h"
#include "upstream/owned_socket.h"

namespace zundra {
namespace {

using asio::ip::tcp;

// The relay tells "none waiting", "refused" and "out of descriptors" apart by the library's own
// codes: the hand-made accept and connect must answer in them, and their sockets must carry
// bytes both ways without a mode switch of their own. Where the system makes no non-blocking
// sockets the accept says so and the library's accept and connect serve.
TEST(OwnedSocket, AcceptAndConnectAnswerInTheLibrarysTerms) {
  const bool byHand = platform::MakesNonBlockingSockets();
  std::error_code emptyQueue, refused, connected, accepted, ended;
  bool acceptedNonBlocking = false, dialledNonBlocking = false;
  std::array<char, 4> echoed{};
  ASSERT_TRUE(testing::runAsync([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor listener(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    listener.non_blocking(true);
    tcp::socket none(ex);
    uint16_t port = 0;
    emptyQueue = acceptNonBlocking(listener, tcp::v4(), none, port);

    // A port nobody listens on: the one of a listener closed just now.
    tcp::endpoint closedEnd;
    {
      tcp::acceptor gone(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
      closedEnd = gone.local_endpoint();
    }
    tcp::socket lost(ex);
    if (!openNonBlocking(lost, tcp::v4())) refused = co_await connectNonBlocking(lost, closedEnd);

    tcp::socket dialled(ex);
    if (!openNonBlocking(dialled, tcp::v4())) connected = co_await connectNonBlocking(dialled, listener.local_endpoint());
    dialledNonBlocking = dialled.non_blocking();
    tcp::socket peer(ex);
    accepted = co_await acceptNext(listener, tcp::v4(), peer, port);
    if (accepted) co_return;
    acceptedNonBlocking = peer.non_blocking();
    EXPECT_EQ(port, dialled.local_endpoint().port());
    co_await asio::async_write(dialled, asio::buffer("ping", 4), asio::use_awaitable);
    std::array<char, 4> got{};
    co_await asio::async_read(peer, asio::buffer(got), asio::use_awaitable);
    co_await asio::async_write(peer, asio::buffer(got), asio::use_awaitable);
    co_await asio::async_read(dialled, asio::buffer(echoed), asio::use_awaitable);
    peer.close();
    std::array<char, 1> more{};
    std::tie(ended, std::ignore) = co_await asio::async_read(dialled, asio::buffer(more),
                                                             asio::experimental::as_tuple(asio::use_awaitable));
  }));
  if (byHand) {
    EXPECT_EQ(emptyQueue, asio::error::would_block) << emptyQueue.message();
    EXPECT_EQ(netError(refused).text(), "connection refused");
    EXPECT_TRUE(acceptedNonBlocking);
  } else {
    EXPECT_EQ(emptyQueue, std::errc::operation_not_supported) << emptyQueue.message();
  }
  EXPECT_EQ(refused, asio::error::connection_refused) << refused.message();
  EXPECT_FALSE(connected) << connected.message();
  EXPECT_FALSE(accepted) << accepted.message();
  EXPECT_TRUE(dialledNonBlocking);
  EXPECT_EQ(std::string(echoed.data(), echoed.size()), "ping");
  EXPECT_EQ(ended, asio::error::eof) << ended.message();
}

}  // namespace
}  // namespace zundra
