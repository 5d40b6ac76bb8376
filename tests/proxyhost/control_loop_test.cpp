/*
 * Runs whole request streams through runControlLoop in memory and checks the answer lines that
 * come out. Input text goes in through a MemoryReader, the loop hands each request to the
 * fixture's engine, and lines and decode turn the written output back into responses. The fake
 * driver's call list shows whether a command really ran or was answered from the cache. Where a
 * test does not start the engine, DRIVER_NOT_READY is the proof that a request got past decoding.
 * The last test checks pipe names and needs no engine.
 */
#include "proxyhost/control_loop.h"

#include <gtest/gtest.h>

#include "proxyhost/fake_driver.h"
#include "support/memory_stream.h"

namespace zundra {
namespace {

using testing::EngineFixture;
using testing::MemoryReader;
using testing::MemoryWriter;

// A final line feed adds no empty entry, but a blank line in the middle does: "a\n\nb\n" gives
// "a", "" and "b". The size checks below therefore also catch a stray blank answer.
std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> v;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    // For an unterminated tail, nl becomes the size, so start ends one past it and the loop stops
    // after keeping the tail.
    if (nl == std::string::npos) nl = out.size();
    v.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return v;
}

// Bad JSON marks the test as failed but does not end it, so the caller goes on with whatever
// fields were filled.
HostResponse decode(const std::string& line) {
  HostResponse r;
  EXPECT_TRUE(decodeJson(line, r).ok()) << line;
  return r;
}

struct LoopRun {
  std::vector<std::string> answers;
  size_t consumed = 0;
};

// The cache lives for one call only, so an id is a repeat only within the same input. The answers
// are split after the loop has returned, which takes the end of the input, a Shutdown or a failed
// write.
LoopRun runLoop(EngineFixture& f, std::string input, size_t chunk = 1 << 20) {
  MemoryReader in(std::move(input), chunk);
  MemoryWriter out;
  ResponseCache cache;
  runControlLoop(f.engine, in, out, cache);
  return {lines(out.out), in.consumed()};
}

TEST(ControlLoop, BadLinesAreAnsweredAndTheLoopGoesOn) {
  EngineFixture f;
  // Chunks of 3 bytes cut the requests in mid-line, so the loop has to join the pieces before it
  // decodes.
  LoopRun run = runLoop(f,
                        "{oops\n"
                        "\n"
                        "{\"version\":1,\"requestId\":\"a\",\"command\":5}\r\n",
                        3);
  ASSERT_EQ(run.answers.size(), 3u);
  // The blank second line counts as a request and is answered like the broken first one. Neither
  // yields an id, so the answer carries an empty one.
  for (int i = 0; i < 2; ++i) {
    HostResponse r = decode(run.answers[i]);
    EXPECT_EQ(r.errorCode, "INVALID_REQUEST");
    EXPECT_EQ(r.requestId, "");
    EXPECT_TRUE(r.message.starts_with("无效 JSON: ")) << r.message;
  }
  // The carriage return before the line feed does no harm: the request decodes and reaches the
  // engine, which was not started.
  EXPECT_EQ(decode(run.answers[2]).errorCode, "DRIVER_NOT_READY");
}

TEST(ControlLoop, RepeatedIdGetsTheSameBytesWithoutRunningAgain) {
  EngineFixture f;
  ASSERT_TRUE(f.engine.start().ok());
  // Starting the engine already calls the driver, so the list is emptied to leave only what the
  // requests cause.
  f.driver->clearCalls();
  LoopRun run = runLoop(f,
                        "{\"version\":1,\"requestId\":\"rm\",\"command\":3,\"processId\":9}\n"
                        "{\"version\":1,\"requestId\":\"rm\",\"command\":3,\"processId\":9}\n"
                        "{\"version\":1,\"requestId\":\"rm\",\"command\":5}\n");
  ASSERT_EQ(run.answers.size(), 3u);
  EXPECT_EQ(run.answers[0], run.answers[1]);
  EXPECT_EQ(run.answers[0], run.answers[2]) << "the id decides, not the command";
  EXPECT_EQ(f.driver->calls(), std::vector<std::string>{"RemoveProcess 9"});
}

TEST(ControlLoop, FailedAnswersAreCachedButInvalidLinesAreNot) {
  EngineFixture f;
  LoopRun run = runLoop(f,
                        "{\"version\":1,\"requestId\":\"h\",\"command\":5}\n"
                        "{\"version\":1,\"requestId\":\"h\",\"command\":0}\n"
                        "{\"version\":9,\"requestId\":\"v\",\"command\":0}\n"
                        "{\"version\":1,\"requestId\":\"v\",\"command\":5}\n");
  ASSERT_EQ(run.answers.size(), 4u);
  EXPECT_EQ(run.answers[1], run.answers[0]) << "a cached failure is not retried as Start";
  // Command 0 would show up here as a driver Start; the empty list proves that the second line was
  // answered from the cache.
  EXPECT_EQ(f.driver->calls(), std::vector<std::string>{});
  EXPECT_EQ(decode(run.answers[2]).errorCode, "INVALID_REQUEST");
  // The refused version 9 line used the same id "v". Had its answer been stored, this line would
  // repeat INVALID_REQUEST.
  EXPECT_EQ(decode(run.answers[3]).errorCode, "DRIVER_NOT_READY");
}

TEST(ControlLoop, LastLineWithoutLineFeedIsStillAnswered) {
  EngineFixture f;
  LoopRun run = runLoop(f, "{\"version\":1,\"requestId\":\"a\",\"command\":4}\n{\"version\":1,\"requestId\":\"b\",\"command\":4}");
  ASSERT_EQ(run.answers.size(), 2u);
  EXPECT_EQ(decode(run.answers[1]).requestId, "b");

  EngineFixture g;
  EXPECT_EQ(runLoop(g, "not json").answers.size(), 1u) << "an invalid last line too";
  EngineFixture h;
  // Input that ends at once holds no last line, so it gets no answer, unlike the blank line in the
  // first test.
  EXPECT_TRUE(runLoop(h, "").answers.empty());
}

TEST(ControlLoop, ShutdownIsTheLastAnswer) {
  EngineFixture f;
  ASSERT_TRUE(f.engine.start().ok());
  std::string input =
      "{\"version\":1,\"requestId\":\"s\",\"command\":6}\n"
      "{\"version\":1,\"requestId\":\"after\",\"command\":5}\n";
  LoopRun run = runLoop(f, input);
  ASSERT_EQ(run.answers.size(), 1u);
  HostResponse r = decode(run.answers[0]);
  EXPECT_EQ(r.message, "ProxyHost 已安全停止。");
  EXPECT_FALSE(r.driverReady);
  EXPECT_FALSE(f.engine.started());
}

TEST(ControlLoop, OverlongLineIsSkippedToItsEnd) {
  EngineFixture f;
  // The limit is 16777216 bytes, as the message below states, and this line has 10 more. In chunks
  // of 65536 the limit is used up after 256 chunks, and the line feed comes in the 257th together
  // with the next request, which must survive the skipping.
  std::string input(kMaxRequestLine + 10, 'x');
  input += "\n{\"version\":1,\"requestId\":\"next\",\"command\":4}\n";
  LoopRun run = runLoop(f, std::move(input), 65536);
  ASSERT_EQ(run.answers.size(), 2u);
  HostResponse r = decode(run.answers[0]);
  EXPECT_EQ(r.errorCode, "INVALID_REQUEST");
  EXPECT_EQ(r.message, "无效 JSON: 请求行超过 16777216 字节");
  EXPECT_EQ(decode(run.answers[1]).requestId, "next");
}

using testing::FailingWriter;

TEST(ControlLoop, FailedWriteEndsTheLoop) {
  EngineFixture f;
  MemoryReader in(
      "{\"version\":1,\"requestId\":\"a\",\"command\":4}\n"
      "{\"version\":1,\"requestId\":\"b\",\"command\":4}\n");
  FailingWriter out;
  ResponseCache cache;
  ::testing::internal::CaptureStderr();
  runControlLoop(f.engine, in, out, cache);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "刷新控制响应失败: write: broken pipe\n");
  // One write for two requests: after the first failure the second request is not answered.
  EXPECT_EQ(out.writes, 1);
}

// A name may have 1 to 128 characters. Single dots are fine, two in a row are refused wherever
// they stand, and so are spaces, slashes, backslashes and non-ASCII letters.
TEST(PipeName, OnlyTheServicesAlphabet) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases{
      {"ZUNDRA2.ProxyHost.0123456789abcdef0123456789abcdef", true},
      {"a", true},
      {"a-b_c.d", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"a b", false},
      {"a\\b", false},
      {"a/b", false},
      {"名字", false},
      {"a..b", false},
      {"..", false},
      {"a.b.c", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isSafePipeName(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace zundra
