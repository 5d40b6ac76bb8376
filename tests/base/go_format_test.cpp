/*
 * Compares the formatter, the quoting and the duration text with the output expected of their Go
 * counterparts, byte for byte.
 */
#include "base/go_format.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace zundra {
namespace {

TEST(GoFormat, Verbs) {
  struct Case {
    std::string got, want;
  };
  Error inner("boom");
  // Mistakes in a call show up in the text instead of failing: a verb without an argument gives
  // "%!d(MISSING)", and a string given to %d appears inside the marker.
  const Case cases[] = {
      {goFormat("已检测 %d 个节点。", 3), "已检测 3 个节点。"},
      {goFormat("PID=%d", int64_t{-7}), "PID=-7"},
      {goFormat("%v|%s", std::string("a"), "b"), "a|b"},
      {goFormat("%t %t", true, false), "true false"},
      {goFormat("%02X:%02X", 10, 255), "0A:FF"},
      {goFormat("%x", uint64_t{48879}), "beef"},
      {goFormat("%q", "a\"b\\c\n"), "\"a\\\"b\\\\c\\n\""},
      {goFormat("失败: %v", inner), "失败: boom"},
      {goFormat("%v", 60s), "1m0s"},
      {goFormat("100%%"), "100%"},
      {goFormat("%d"), "%!d(MISSING)"},
      {goFormat("%d", "x"), "%!d(x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(GoFormat, QuoteMatchesStrconv) {
  EXPECT_EQ(goQuote("管道 name"), "\"管道 name\"");
  EXPECT_EQ(goQuote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  // A lone 0xff is not valid UTF-8, so it is escaped as a byte, while the valid characters above
  // stay as they are.
  EXPECT_EQ(goQuote("\xff"), "\"\\xff\"");
  EXPECT_EQ(goQuote("\t\r\a"), "\"\\t\\r\\a\"");
  EXPECT_EQ(goQuote("\xe3\x80\x80"), "\"\\u3000\"");  // ideographic space is not printable
  EXPECT_EQ(goQuote("a b"), "\"a b\"");
}

TEST(GoFormat, DurationMatchesGo) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Below one second a single unit is used, so 1500 ns becomes 1.5 with the micro sign, written
  // here as its two UTF-8 bytes. From a minute up, lower units stay even when zero: 3600 s is
  // "1h0m0s".
  const Case cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},          {1500ns, "1.5\xC2\xB5s"}, {500ms, "500ms"},
      {1500ms, "1.5s"},     {30s, "30s"},          {60s, "1m0s"},            {90s, "1m30s"},
      {3600s, "1h0m0s"},    {3661s + 1ms, "1h1m1.001s"}, {-2s, "-2s"},       {1ms, "1ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(goDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace zundra
