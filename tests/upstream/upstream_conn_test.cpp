#include <gtest/gtest.h>

#include <cstring>

#include "upstream/upstream_conn.h"
#include "ssproxy/conn.h"
#include "ssproxy/kdf.h"
#include "support/asio_run.h"
#include "support/memory_conn.h"
#include "support/scripted_peer.h"

namespace zundra {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ScriptedPeer;
constexpr const char* kMethod = "chacha20-ietf-poly1305";

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 251);
  return b;
}

// What a node sends: the salt, then one chunk per payload (any size up to 65535).
Bytes nodeStream(const std::vector<size_t>& chunks, const char* password) {
  ssproxy::StreamKey key(*ssproxy::LookupMethod(kMethod), ssproxy::evpBytesToKey(password, 32));
  ssproxy::StreamSealer sealer(key);
  Bytes out(32);
  EXPECT_TRUE(sealer.start(out).ok());
  size_t offset = 0;
  for (size_t n : chunks) {
    Bytes chunk(n + ssproxy::kChunkOverhead);
    Bytes data = pattern(offset + n);
    std::copy(data.begin() + static_cast<long>(offset), data.end(), chunk.begin() + ssproxy::kLengthBlockSize);
    EXPECT_TRUE(sealer.sealChunk(chunk).ok());
    out.insert(out.end(), chunk.begin(), chunk.end());
    offset += n;
  }
  return out;
}

struct Received {
  Bytes bytes;
  std::string end;
  bool heldAtEnd = false;  // the copy buffer still taken when the stream ended
};

// Connects a stream to the scripted node and reads until the stream fails or ends.
Received receiveAll(ScriptedPeer& node) {
  Received out;
  EXPECT_TRUE(testing::runAsync([&]() -> asio::awaitable<void> {
    UpstreamConn conn(asio::ip::tcp::socket(co_await asio::this_coro::executor), *ssproxy::LookupMethod(kMethod),
                      "node-pass");
    conn.setDeadline(std::chrono::seconds(20));
    if (auto s = co_await conn.connect("127.0.0.1", node.port()); !s) {
      out.end = s.text();
      co_return;
    }
    RelayBuffer buffer;
    for (;;) {
      auto r = co_await conn.receive(buffer);
      if (!r) {
        out.end = r.error().text();
        out.heldAtEnd = buffer.held();
        co_return;
      }
      for (const auto& piece : r->view()) {
        const auto* p = static_cast<const uint8_t*>(piece.data());
        out.bytes.insert(out.bytes.end(), p, p + piece.size());
      }
    }
  }));
  return out;
}

TEST(UpstreamStream, ReceivesWhatTheNodeSends) {
  Bytes whole = nodeStream({5, 0, 16383, 20000, 65535, 1}, "node-pass");
  Bytes truncated(whole.begin(), whole.end() - 10);
  struct Case {
    const char* what;
    Bytes stream;
    size_t bytes;
    std::string end;
    bool heldAtEnd;  // only a partial chunk keeps the buffer between reads
  };
  const Case cases[] = {
      {"chunks of every size, the largest beyond the buffer", whole, 5 + 16383 + 20000 + 65535 + 1, "EOF", false},
      {"a stream cut inside a chunk", truncated, 5 + 16383 + 20000 + 65535, "unexpected EOF", true},
      {"another password", nodeStream({5}, "other-pass"), 0, "SS 解密封包长度失败: message authentication failed",
       true},
      {"nothing at all", {}, 0, "EOF", false},
  };
  for (const auto& c : cases) {
    ScriptedPeer node({{0, c.stream, true}});
    auto got = receiveAll(node);
    EXPECT_EQ(got.end, c.end) << c.what;
    EXPECT_EQ(got.heldAtEnd, c.heldAtEnd) << c.what;
    ASSERT_EQ(got.bytes.size(), c.bytes) << c.what;
    EXPECT_EQ(got.bytes, pattern(c.bytes)) << c.what;
  }
}

// The relay path seals in place: the node gets the salt, the target chunk, then the process's
// bytes as at most two chunks of up to 16256 bytes per read.
TEST(UpstreamStream, SendsReadsAsChunksSealedInPlace) {
  ScriptedPeer node({});
  const Bytes target = {1, 127, 0, 0, 1, 0, 80};
  std::vector<size_t> reads = {1, 16256, 16384, 32512};
  ASSERT_TRUE(testing::runAsync([&]() -> asio::awaitable<void> {
    UpstreamConn conn(asio::ip::tcp::socket(co_await asio::this_coro::executor), *ssproxy::LookupMethod(kMethod),
                      "node-pass");
    EXPECT_TRUE((co_await conn.connect("127.0.0.1", node.port())).ok());
    EXPECT_TRUE((co_await conn.writeAll(target)).ok());
    RelayBuffer buffer;
    size_t offset = 0;
    for (size_t n : reads) {
      Bytes data = pattern(offset + n);
      size_t filled = 0;
      for (auto region : conn.sendRegions(buffer)) {
        size_t take = std::min(region.size(), n - filled);
        if (take > 0) std::memcpy(region.data(), data.data() + offset + filled, take);
        filled += take;
      }
      EXPECT_EQ(filled, n);
      auto sent = co_await conn.sendRead(buffer, n);
      EXPECT_TRUE(sent.status.ok());
      EXPECT_EQ(sent.taken, n);
      offset += n;
    }
    conn.close();
  }));

  Bytes wire = node.received();
  auto conn = ssproxy::NewConn(
      std::make_unique<testing::MemoryConn>(std::string(wire.begin(), wire.end())), *ssproxy::LookupMethod(kMethod),
      "node-pass");
  // Read chunk by chunk: a buffer as large as the largest chunk gets one chunk per read.
  std::vector<size_t> chunks;
  Bytes all;
  Bytes buf(65536);
  for (;;) {
    auto n = conn->read(buf);
    if (!n) {
      EXPECT_EQ(n.error().text(), "EOF");
      break;
    }
    chunks.push_back(*n);
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  EXPECT_EQ(chunks, (std::vector<size_t>{7, 1, 16256, 16256, 128, 16256, 16256}));
  Bytes expected = target;
  Bytes data = pattern(1 + 16256 + 16384 + 32512);
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(all, expected);
}

// The request sent with the process's first bytes: the node gets the same stream as from the
// request and a send of its own (the target chunk, then the bytes as chunks of up to 16256).
TEST(UpstreamStream, SendsTheRequestWithTheFirstBytes) {
  const Bytes target = {1, 127, 0, 0, 1, 0, 80};
  struct Case {
    size_t first;
    std::vector<size_t> chunks;  // what the node decodes, the target's first
  };
  const Case cases[] = {
      {1, {7, 1, 100}},
      {16256, {7, 16256, 100}},
      {32512, {7, 16256, 16256, 100}},
  };
  for (const auto& c : cases) {
    ScriptedPeer node({});
    const Bytes data = pattern(c.first + 100);
    ASSERT_TRUE(testing::runAsync([&]() -> asio::awaitable<void> {
      UpstreamConn conn(asio::ip::tcp::socket(co_await asio::this_coro::executor), *ssproxy::LookupMethod(kMethod),
                        "node-pass");
      EXPECT_TRUE((co_await conn.connect("127.0.0.1", node.port())).ok());
      RelayBuffer buffer;
      size_t at = 0;
      auto fill = [&](size_t n) {
        size_t filled = 0;
        for (auto region : conn.sendRegions(buffer)) {
          size_t take = std::min(region.size(), n - filled);
          if (take > 0) std::memcpy(region.data(), data.data() + at + filled, take);
          filled += take;
        }
        at += n;
      };
      fill(c.first);
      auto sent = co_await conn.sendRequestWith(target, buffer, c.first);
      EXPECT_TRUE(sent.requestSent);
      EXPECT_TRUE(sent.data.status.ok());
      EXPECT_EQ(sent.data.taken, c.first);
      buffer.release();
      EXPECT_FALSE(buffer.held());
      fill(100);
      EXPECT_EQ((co_await conn.sendRead(buffer, 100)).taken, 100u);
      conn.close();
    }));
    Bytes wire = node.received();
    auto conn = ssproxy::NewConn(std::make_unique<testing::MemoryConn>(std::string(wire.begin(), wire.end())),
                                 *ssproxy::LookupMethod(kMethod), "node-pass");
    std::vector<size_t> chunks;
    Bytes all;
    Bytes buf(65536);
    while (auto n = conn->read(buf)) {
      chunks.push_back(*n);
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    EXPECT_EQ(chunks, c.chunks) << c.first;
    Bytes expected = target;
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(all, expected) << c.first;
  }
}

}  // namespace
}  // namespace zundra
