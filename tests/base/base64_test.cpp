/*
 * Checks the Base64 encoder and decoder against fixed pairs in both directions, then the decoder's
 * exact error text for malformed input.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace zundra {
namespace {

TEST(Base64, RoundTripsKnownVectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\x00?", "//4APw=="},
  };
  for (const auto& [plain, encoded] : vectors) {
    // A view built from a literal ends at its first zero byte, so the last vector arrives as 2
    // bytes, and so does the literal it is compared with. Its full 4 bytes are restored here from
    // the same memory.
    std::string p(plain.data(), plain == "\xff\xfe\x00?" ? 4 : plain.size());
    EXPECT_EQ(base64Encode(p), encoded);
    auto d = base64Decode(encoded);
    ASSERT_TRUE(d.ok()) << encoded << ": " << d.error().text();
    EXPECT_EQ(*d, p);
  }
  // Line breaks are skipped wherever they stand, unlike the space rejected below.
  auto lines = base64Decode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(*lines, "foobar");
}

TEST(Base64, RejectsMalformedText) {
  // The offset names the first byte that cannot be accepted. Text that stops too early reports its
  // length, as "Zg=" gives 3, while data after complete padding reports where it begins, as
  // "Zg==Zm9v" gives 4.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm9", "illegal base64 data at input byte 3"},
      {"Zg", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Zg==Zm9v", "illegal base64 data at input byte 4"},
      {"Zm8==", "illegal base64 data at input byte 4"},
      {"Zm 9v", "illegal base64 data at input byte 2"},
      {"Zm9v-_", "illegal base64 data at input byte 4"},
  };
  for (const auto& [text, want] : cases) {
    auto d = base64Decode(text);
    ASSERT_FALSE(d.ok()) << text;
    EXPECT_EQ(d.error().text(), want) << text;
  }
}

}  // namespace
}  // namespace zundra
