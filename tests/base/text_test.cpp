#include <gtest/gtest.h>

#include <tuple>
#include <utility>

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

// Names people type: the white space of any input method is trimmed, and letter case is
// compared by Unicode simple case folding.
TEST(Strings, UnicodeWhiteSpaceAndCaseFolding) {
  const std::pair<std::string, std::string> trims[] = {
      {"1.2.3.4\u3000", "1.2.3.4"},                       // ideographic space
      {"\u00A0user\u00A0", "user"},                      // no-break space
      {"\u2003\u202F\u205F\u1680\u0085game.exe\u2029", "game.exe"},
      {"a\u3000b", "a\u3000b"},                          // inside is kept
      {"\u200Bx", "\u200Bx"},                            // zero width space is no white space
      {"\u3000", ""},
      {" \t game.exe\r\n", "game.exe"},
      {"x\xE3\x80", "x\xE3\x80"},                       // a cut-off rune is not trimmed
      {"\xA0x", "\xA0x"},                                // a lone continuation byte neither
  };
  for (const auto& [in, want] : trims) EXPECT_EQ(trim(in), want) << in;

  const std::tuple<std::string, std::string, bool> folds[] = {
      {"GAME.EXE", "game.exe", true},
      {"ＧＡＭＥ.exe", "ｇａｍｅ.EXE", true},                    // full-width letters
      {"Ångström", "åNGSTRÖM", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},
      {"σίσυφοσ", "σίσυφος", true},                           // final sigma
      {"\u212A", "k", true},                                  // Kelvin sign
      {"ß", "ss", false},                                     // simple folding keeps one rune
      {"模拟器.exe", "模拟器.EXE", true},
      {"a\xff", "A\xff", true},                               // invalid bytes compare as bytes
      {"a", "b", false},
  };
  for (const auto& [a, b, equal] : folds) {
    EXPECT_EQ(equalFold(a, b), equal) << a << " / " << b;
    EXPECT_EQ(foldCase(a) == foldCase(b), equal) << a << " / " << b;
  }
  EXPECT_EQ(foldCase("ΣΑΣ.EXE"), "σασ.exe");
  EXPECT_EQ(foldCase("AB\u212AC\xff" "D"), "abkc\xff" "d");  // an ASCII start, then runes, then ASCII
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
