/*
 * Checks path cleaning and joining as pure text in both styles on any build, because nearly all
 * calls name their style. Each table row gives one input with its Posix and Windows result, and
 * the join lambda does the same for a list of parts. The last two checks tie the default argument
 * to kNativePathStyle.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

namespace zundra {
namespace {

TEST(Paths, CleanAndJoin) {
  struct Case {
    std::string_view in, posix, windows;
  };
  // In "C:a\..\.." the Windows volume is "C:" with no root after it, so the first ".." cancels "a"
  // and the second one stays, giving "C:..". With a root, as in "C:\..\x", the extra ".." is
  // dropped.
  const Case clean[] = {
      {"", ".", "."},
      {"/", "/", "\\"},
      {"a//b/", "a/b", "a\\b"},
      {"./a/./b/.", "a/b", "a\\b"},
      {"a/../..", "..", ".."},
      {"/../x", "/x", "\\x"},
      {"a/b/../c", "a/c", "a\\c"},
      {"//srv///x//", "/srv/x", "\\srv\\x"},
      {"..", "..", ".."},
      {"../../a", "../../a", "..\\..\\a"},
      // Backslashes separate only on Windows.
      {"a\\b\\..", "a\\b\\..", "a"},
      // The volume stays: ".." stops at it.
      {"C:\\..\\x\\", "C:\\..\\x\\", "C:\\x"},
      {"c:/ProgramData//ZUNDRA2/./Logs", "c:/ProgramData/ZUNDRA2/Logs", "c:\\ProgramData\\ZUNDRA2\\Logs"},
      {"C:a\\..\\..", "C:a\\..\\..", "C:.."},
      {"C:", "C:", "C:."},
      {"\\\\srv\\share\\..\\x", "\\\\srv\\share\\..\\x", "\\\\srv\\share\\x"},
      {"//srv/share/x/..", "/srv/share", "\\\\srv\\share"},
  };
  for (const auto& c : clean) {
    EXPECT_EQ(cleanPath(c.in, PathStyle::Posix), c.posix) << c.in;
    EXPECT_EQ(cleanPath(c.in, PathStyle::Windows), c.windows) << c.in;
  }

  const auto join = [](std::initializer_list<std::string_view> parts, std::string_view posix,
                       std::string_view windows) {
    EXPECT_EQ(joinPath(parts, PathStyle::Posix), posix);
    EXPECT_EQ(joinPath(parts, PathStyle::Windows), windows);
  };
  join({"/data/", "Logs"}, "/data/Logs", "\\data\\Logs");
  // Empty parts add no separator; otherwise the leading one would turn "a/b" into a rooted path.
  join({"", "a", "", "b/"}, "a/b", "a\\b");
  // Joining nothing but empty parts gives empty text, unlike cleanPath(""), which gives ".".
  join({"", ""}, "", "");
  join({"/base", "ProxyHost", "Zundra.ProxyHost"}, "/base/ProxyHost/Zundra.ProxyHost",
       "\\base\\ProxyHost\\Zundra.ProxyHost");
  join({"C:\\ProgramData", "ZUNDRA2"}, "C:\\ProgramData/ZUNDRA2", "C:\\ProgramData\\ZUNDRA2");
  // Without a style the build's own platform decides.
  EXPECT_EQ(cleanPath("a//b"), cleanPath("a//b", kNativePathStyle));
  EXPECT_EQ(joinPath({"a", "b"}), joinPath({"a", "b"}, kNativePathStyle));
}

}  // namespace
}  // namespace zundra
