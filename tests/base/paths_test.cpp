#include "base/paths.h"

#include <gtest/gtest.h>

namespace zundra {
namespace {

TEST(Paths, CleanAndJoin) {
  struct Case {
    std::string_view in, want;
  };
  const Case clean[] = {
      {"", "."},         {"/", "/"},           {"a//b/", "a/b"},   {"./a/./b/.", "a/b"},
      {"a/../..", ".."}, {"/../x", "/x"},      {"a/b/../c", "a/c"}, {"//srv///x//", "/srv/x"},
      {"..", ".."},      {"../../a", "../../a"},
  };
  for (const auto& c : clean) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;

  EXPECT_EQ(joinPath({"/data/", "Logs"}), "/data/Logs");
  EXPECT_EQ(joinPath({"", "a", "", "b/"}), "a/b");
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(joinPath({"/base", "ProxyHost", "Zundra.ProxyHost"}), "/base/ProxyHost/Zundra.ProxyHost");
}

}  // namespace
}  // namespace zundra
