#include "proxyhost/redirect_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxyhost/fake_driver.h"
#include "support/asio_run.h"

namespace zundra {
namespace {

using testing::EngineFixture;
using Bytes = std::vector<uint8_t>;

struct Received {
  Error error;
  bool ok = false;
  uint64_t endpoint = 0;
  int64_t pid = 0;
  Destination target;
  Bytes payload;
};

Received receiveOne(TrafficSource& source) {
  Received out;
  bool finished = testing::runAsync([&]() -> asio::awaitable<void> {
    auto d = co_await source.receiveDatagram();
    if (!d) {
      out.error = d.error();
      co_return;
    }
    out.ok = true;
    out.endpoint = d->route.endpoint;
    out.pid = d->pid;
    out.target = d->target;
    out.payload.assign(d->payload.begin(), d->payload.end());
  });
  EXPECT_TRUE(finished);
  return out;
}

// Outgoing datagrams of the SDK's send callback reach the relay through the source, and the
// relay's replies go to the driver's reply queue with its verdict.
TEST(RedirectTrafficSource, CarriesDatagramsToTheRelayAndRepliesBack) {
  EngineFixture f;
  RedirectTrafficSource& source = f.driver->source();
  const uint8_t peer[4] = {203, 0, 113, 9};
  const Bytes ping{'p', 'i', 'n', 'g'};
  EXPECT_FALSE(source.queueUDP(3, 7, peer, 5353, ping)) << "nothing is taken before the engine starts";

  ASSERT_TRUE(f.engine.start().ok());
  ASSERT_TRUE(source.queueUDP(3, 7, peer, 5353, ping));
  Received got = receiveOne(source);
  ASSERT_TRUE(got.ok) << got.error.text();
  EXPECT_EQ(got.endpoint, 3u);
  EXPECT_EQ(got.pid, 7);
  EXPECT_EQ(got.target, Destination::make(peer, 5353));
  EXPECT_EQ(got.payload, ping);

  const Bytes pong{'p', 'o', 'n', 'g'};
  EXPECT_TRUE(source.sendReply({3, {}}, peer, 5353, pong));
  EXPECT_EQ(f.driver->calls().back(), "Reply 3 203.0.113.9:5353 pong");
  f.driver->refuseReplies();
  EXPECT_FALSE(source.sendReply({3, {}}, peer, 5353, pong)) << "the driver's refusal reaches the relay";

  // A full queue drops instead of waiting: the SDK's thread must never block.
  for (size_t i = 0; i < RedirectTrafficSource::kDatagramCapacity; ++i) {
    ASSERT_TRUE(source.queueUDP(4, 7, peer, 5353, ping)) << i;
  }
  EXPECT_FALSE(source.queueUDP(4, 7, peer, 5353, ping));

  f.engine.close();
  EXPECT_FALSE(source.queueUDP(4, 7, peer, 5353, ping));
  Received afterClose = receiveOne(source);
  EXPECT_FALSE(afterClose.ok);
  EXPECT_TRUE(afterClose.error.is(ErrorKind::Closed));
}

}  // namespace
}  // namespace zundra
