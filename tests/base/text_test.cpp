#include <gtest/gtest.h>

#include "base/error.h"
#include "base/strings.h"
#include "base/utf.h"

namespace zundra {
namespace {

TEST(Error, WrapKeepsInnerTextAndKind) {
  Error e = timeoutError().wrap("读取失败");
  EXPECT_EQ(e.text(), "读取失败: i/o timeout");
  EXPECT_TRUE(e.is(ErrorKind::Timeout));
  Result<int> r = Error("x");
  EXPECT_FALSE(r.ok());
  Result<std::string> s = "abc";
  EXPECT_EQ(*s, "abc");
}

TEST(Strings, Helpers) {
  EXPECT_EQ(trim("  a b \t\r\n"), "a b");
  EXPECT_TRUE(equalsIgnoreCase("Foo.EXE", "foo.exe"));
  EXPECT_TRUE(endsWithIgnoreCase("game.ExE", ".exe"));
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(parseInt64("-5"), -5);
  EXPECT_EQ(parseInt64("+7"), 7);
  for (const char* bad : {"", "abc", "1.5", "12x", "+", "+-1", "99999999999999999999"})
    EXPECT_EQ(parseInt64(bad), std::nullopt) << bad;
}

TEST(Utf, RoundTripAndInvalidInput) {
  std::string s = "模拟器 \xF0\x9F\x98\x80 ok";
  EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(s)), s);
  EXPECT_EQ(utf8ToUtf16("\xff"), std::u16string(1, u'\uFFFD'));
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_FALSE(isValidUtf8("\xC0\x80"));  // overlong
  EXPECT_TRUE(isValidUtf8(s));
  EXPECT_EQ(toValidUtf8(s), s);
  EXPECT_EQ(toValidUtf8("a\xff" "b\xE6\xA8"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zundra
