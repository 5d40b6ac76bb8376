// Node passwords under the system's data protection in machine scope.
#include "platform/credential.h"

#include <windows.h>
#include <dpapi.h>

#include <gtest/gtest.h>

#include "base/base64.h"

namespace zundra::platform {
namespace {

// Seals a password, opens it with the matching call, then opens the same blob straight through the
// system, so the stored text is shown to be Base64 over a real DPAPI blob and not just a form the
// two calls agree on.
TEST(Win32Credential, RoundTripCarriesTheDescriptionAndMachineScope) {
  const std::string plain = "pässwörd with spaces ✓";
  auto sealed = ProtectCredential(plain);
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();
  EXPECT_NE(*sealed, plain);
  auto opened = UnprotectCredential(*sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, plain);

  // The blob is the system's own: it opens without our code and names "ZUNDRA2".
  auto blob = base64Decode(*sealed);
  ASSERT_TRUE(blob.ok());
  // The structure points into the blob's own storage, so the decoded bytes must stay alive through
  // the call; the output and the description are system allocations freed with LocalFree.
  DATA_BLOB in{static_cast<DWORD>(blob->size()), reinterpret_cast<BYTE*>(blob->data())};
  DATA_BLOB out{};
  wchar_t* description = nullptr;
  ASSERT_TRUE(::CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.pbData), out.cbData), plain);
  EXPECT_STREQ(description, L"ZUNDRA2");
  ::LocalFree(out.pbData);
  ::LocalFree(description);
}

TEST(Win32Credential, EmptyStaysEmptyAndBadInputIsRefusedWithItsText) {
  EXPECT_EQ(ProtectCredential("").value(), "");
  EXPECT_EQ(UnprotectCredential("").value(), "");

  // Each prefix pins the stage that refuses: the first input fails Base64 decoding, while the
  // second decodes cleanly and fails only in DPAPI.
  struct Case {
    std::string input;
    std::string prefix;
  } cases[] = {
      {"not base64!", "密文 Base64 无效: "},
      {base64Encode("not a protected blob"), "DPAPI 解密失败: "},
  };
  for (const auto& c : cases) {
    auto r = UnprotectCredential(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().text().rfind(c.prefix, 0), 0u) << r.error().text();
  }
}

}  // namespace
}  // namespace zundra::platform
