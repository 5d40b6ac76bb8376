/*
 * Runs the line reader and the buffered writer over in-memory streams that control read sizes,
 * count writes or fail on demand. The reader tests cover how lines are cut, how overlong ones are
 * dropped and how errors pass through. The writer tests count the writes reaching the stream
 * underneath, which shows when bytes are held and when they go out.
 */
#include "base/buffered_io.h"

#include <gtest/gtest.h>

#include "support/memory_stream.h"

namespace zundra {
namespace {

using testing::MemoryReader;
using testing::MemoryWriter;

TEST(LineReader, LinesAcrossReadsAndTheTailWithoutLineFeed) {
  // Reads of 1 and 3 bytes split lines at different points, and 1000 delivers the whole input at
  // once; the result must not depend on it.
  for (size_t chunk : {1u, 3u, 1000u}) {
    MemoryReader in("one\n\ntwo\r\nthree", chunk);
    LineReader r(in, 4, 100);
    std::vector<std::pair<std::string, bool>> got;
    while (true) {
      auto line = r.readLine();
      ASSERT_TRUE(line.ok());
      got.emplace_back(line->text, line->newline);
      // A line without a line feed is the end of input, so this is the loop's only regular exit.
      if (!line->newline) break;
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"one", true}, {"", true}, {"two\r", true}, {"three", false}}))
        << chunk;
  }
}

// With a limit of 5, the 8-byte line loses its text but is consumed up to its line feed, so "ok"
// is read intact. The 9-byte tail is also too long but has no line feed, and a further read gives
// an empty, unterminated line.
TEST(LineReader, OverlongLinesAreSkippedToTheirEnd) {
  MemoryReader in("12345678\nok\n123456789", 2);
  LineReader r(in, 4, 5);
  auto a = r.readLine();
  EXPECT_TRUE(a->tooLong);
  EXPECT_TRUE(a->newline);
  EXPECT_EQ(a->text, "");
  EXPECT_EQ(r.readLine()->text, "ok");
  auto c = r.readLine();
  EXPECT_TRUE(c->tooLong);
  EXPECT_FALSE(c->newline);
  auto d = r.readLine();
  EXPECT_FALSE(d->tooLong);
  EXPECT_FALSE(d->newline);
  EXPECT_EQ(d->text, "");
}

class BrokenReader : public ByteReader {
 public:
  Result<size_t> read(std::span<uint8_t>) override { return Error("read: connection reset by peer"); }
};

TEST(LineReader, ReadErrorsComeBackAsTheyAre) {
  BrokenReader in;
  LineReader r(in, 16, 16);
  auto line = r.readLine();
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().text(), "read: connection reset by peer");
}

// Of the 10 bytes "abcdefghij", 8 fill the buffer and go out, and "ij" waits for the flush. The 20
// bytes make the third write, so the last flush finds nothing to send.
TEST(BufferedWriter, HoldsUntilFullOrFlushed) {
  MemoryWriter out;
  BufferedWriter w(out, 8);
  ASSERT_TRUE(w.write("abc").ok());
  EXPECT_EQ(out.writes, 0);
  ASSERT_TRUE(w.write("defghij").ok());  // fills the buffer once
  EXPECT_EQ(out.out, "abcdefgh");
  ASSERT_TRUE(w.flush().ok());
  EXPECT_EQ(out.out, "abcdefghij");
  ASSERT_TRUE(w.write(std::string(20, 'x')).ok());  // larger than the buffer: straight through
  EXPECT_EQ(out.out.size(), 30u);
  ASSERT_TRUE(w.flush().ok());
  EXPECT_EQ(out.writes, 3);
}

using testing::FailingWriter;

// The first write succeeds because it only fills the buffer. After the failed flush the kept error
// answers each call, so the stream underneath sees a single attempt.
TEST(BufferedWriter, FailureSticks) {
  FailingWriter out;
  BufferedWriter w(out, 8);
  ASSERT_TRUE(w.write("abc").ok());
  EXPECT_EQ(w.flush().text(), "write: broken pipe");
  EXPECT_EQ(w.write("x").text(), "write: broken pipe");
  EXPECT_EQ(w.flush().text(), "write: broken pipe");
  EXPECT_EQ(out.writes, 1);
}

}  // namespace
}  // namespace zundra
