/*
 * Pins the framing over in-memory streams: four length bytes, lowest first, then the body. Some
 * tests feed a writer's output back to a reader, while others build the bytes with frame(), where
 * the announced length and the body may disagree. Together they cover the size limit, buffer
 * growth, the kinds of stream end and the JSON layer on top.
 */
#include "contracts/framing.h"

#include <gtest/gtest.h>

#include "contracts/service_protocol.h"
#include "support/memory_stream.h"

namespace zundra {
namespace {

using testing::MemoryReader;
using testing::MemoryWriter;

// Takes the length apart from the body so that a test can announce more or less than it sends.
// Each cast keeps the low eight bits of the shifted value.
std::string frame(uint32_t n, std::string_view body) {
  std::string s{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
  return s.append(body);
}

TEST(Framing, LimitIsInclusiveOnBothSides) {
  std::string body(kMaxMessageBytes, ' ');
  body.front() = '"';
  body.back() = '"';
  MemoryWriter w;
  ASSERT_TRUE(WriteFrame(w, body).ok());
  EXPECT_EQ(w.writes, 2);
  EXPECT_EQ(w.out.size(), kMaxMessageBytes + 4);
  MemoryReader r(w.out, 65536);
  auto got = ReadFrame(r);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), kMaxMessageBytes);

  MemoryWriter w2;
  Status s = WriteFrame(w2, std::string(kMaxMessageBytes + 1, ' '));
  EXPECT_EQ(s.text(), "消息过大。");
  // The size is checked before anything is written; a prefix sent first would leave the reader
  // waiting for a body that never comes.
  EXPECT_EQ(w2.writes, 0);

  MemoryReader tooLong(frame(kMaxMessageBytes + 1, "{}"));
  EXPECT_EQ(ReadFrame(tooLong).error().text(), "消息长度无效。");
}

// The body buffer grows with the bytes that arrived instead of taking the announced length up
// front: no read asks for room beyond 64 KiB or twice what has arrived.
TEST(Framing, BodyBufferGrowsWithTheBytesThatArrive) {
  // Notes how much room ReadFrame asks for on its way through a body, then passes the read on
  // unchanged.
  class WatchingReader : public MemoryReader {
   public:
    using MemoryReader::MemoryReader;
    Result<size_t> read(std::span<uint8_t> buffer) override {
      // The first four bytes are the prefix and don't count. With 4096 body bytes in and room for
      // 61440 more, the sum is 65536, the extent of the buffer. It must be taken before the read,
      // which moves consumed().
      if (consumed() >= 4) largestAhead = std::max(largestAhead, buffer.size() + (consumed() - 4));
      return MemoryReader::read(buffer);
    }
    size_t largestAhead = 0;  // largest (bytes arrived + room asked for) of the body
  };
  struct Case {
    uint32_t announced;
    size_t sent;  // body bytes sent before the stream ends
    size_t wantLargest;
  };
  // The announced length also caps the growth: for 65537 bytes the buffer goes from 65536 to
  // 65537, not to double its size.
  const Case cases[] = {
      {kMaxMessageBytes, 10, 65536},
      {kMaxMessageBytes, 100000, 524288},
      {kMaxMessageBytes, kMaxMessageBytes, kMaxMessageBytes},
      {65537, 65537, 65537},
      {7, 7, 7},
  };
  for (const auto& c : cases) {
    std::string body(c.sent, ' ');
    body.front() = '"';
    WatchingReader r(frame(c.announced, body), 4096);
    auto got = ReadFrame(r);
    if (c.sent == c.announced) {
      ASSERT_TRUE(got.ok()) << c.announced;
      EXPECT_EQ(*got, body);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().is(ErrorKind::UnexpectedEnd)) << got.error().text();
    }
    EXPECT_EQ(r.largestAhead, c.wantLargest) << c.announced << " " << c.sent;
  }
}

TEST(Framing, ZeroLengthIsRefusedWithoutReadingOn) {
  MemoryReader r(frame(0, "{}"));
  EXPECT_EQ(ReadFrame(r).error().text(), "消息长度无效。");
  // Only the prefix was taken; the two body bytes are still in the stream.
  EXPECT_EQ(r.consumed(), 4u);
}

TEST(Framing, CleanEndIsToldApartFromUnexpectedEnd) {
  MemoryReader empty("");
  EXPECT_TRUE(ReadFrame(empty).error().is(ErrorKind::EndOfStream));
  // The explicit length is needed because the literal holds a zero byte, at which the string would
  // otherwise end after one byte.
  MemoryReader inPrefix(std::string("\x02\x00", 2));
  EXPECT_TRUE(ReadFrame(inPrefix).error().is(ErrorKind::UnexpectedEnd));
  // A stream that ends right after the prefix is still cut short, because two bytes were promised.
  // Only an end before the first byte is a clean one.
  MemoryReader afterPrefix(frame(2, ""));
  EXPECT_TRUE(ReadFrame(afterPrefix).error().is(ErrorKind::UnexpectedEnd));
  MemoryReader inBody(frame(10, "{}"));
  EXPECT_TRUE(ReadFrame(inBody).error().is(ErrorKind::UnexpectedEnd));
}

TEST(Framing, MessagesRoundTripAndBadJsonIsWrapped) {
  ServiceRequest q;
  q.version = 1;
  q.requestId = "r1";
  q.command = ServiceCommand::ResolveProcess;
  q.processId = 42;
  MemoryWriter w;
  ASSERT_TRUE(WriteMessage(w, q).ok());
  MemoryReader r(w.out, 3);
  ServiceRequest back;
  ASSERT_TRUE(ReadMessage(r, back).ok());
  EXPECT_EQ(back, q);

  // The length matches the five bytes sent, so the frame itself is read and the failure comes from
  // the JSON alone.
  MemoryReader bad(frame(5, "{\"a\":"));
  Status s = ReadMessage(bad, back);
  // Searching backwards from position 0 can match only at the start, so the parser's own detail
  // may follow freely.
  EXPECT_EQ(s.text().rfind("消息内容无效。: ", 0), 0u) << s.text();
}

}  // namespace
}  // namespace zundra
