/*
 * Fixes what a configured cipher name resolves to and how keys are made from passwords.
 * LookupMethod either yields a spec, whose sizes and AEAD factory belong together, or an error
 * whose text names the reason. On the key side, evpBytesToKey stretches a password to a method's
 * key length, and ssSubkey mixes such a key with a salt through hkdfSha1. Peers must derive
 * identical bytes, so these results are compared with fixed values rather than with a round trip.
 */
#include <gtest/gtest.h>

#include "ssproxy/kdf.h"
#include "ssproxy/method.h"

namespace zundra::ssproxy {
namespace {

TEST(LookupMethod, AcceptsEveryAeadMethodUnderItsAliases) {
  struct Case {
    const char* given;
    const char* name;
    size_t keyLen, saltLen, nonceSize;
  };
  // Case, underscores, an "aead" prefix and surrounding spaces do not matter, including the
  // ideographic and no-break spaces. The salt is as long as the key in each row, and only the
  // XChaCha20 rows have a 24-byte nonce.
  const Case cases[] = {
      {"aes-128-gcm", "aes-128-gcm", 16, 16, 12},
      {"AES_192_GCM", "aes-192-gcm", 24, 24, 12},
      {"AEAD_AES_256_GCM", "aes-256-gcm", 32, 32, 12},
      {"  aes-256-gcm\t", "aes-256-gcm", 32, 32, 12},
      {"\u3000AES-256-GCM\u00A0", "aes-256-gcm", 32, 32, 12},
      {"aead-aes-256-gcm", "aes-256-gcm", 32, 32, 12},
      {"chacha20_poly1305", "chacha20-ietf-poly1305", 32, 32, 12},
      {"chacha20-ietf-poly1305", "chacha20-ietf-poly1305", 32, 32, 12},
      {"XChaCha20-Poly1305", "xchacha20-ietf-poly1305", 32, 32, 24},
      {"aead_xchacha20_ietf_poly1305", "xchacha20-ietf-poly1305", 32, 32, 24},
  };
  for (const auto& c : cases) {
    auto m = LookupMethod(c.given);
    ASSERT_TRUE(m.ok()) << c.given << ": " << m.error().text();
    EXPECT_EQ(m->Name, c.name) << c.given;
    EXPECT_EQ(m->KeyLen, c.keyLen) << c.given;
    EXPECT_EQ(m->SaltLen, c.saltLen) << c.given;
    EXPECT_EQ(m->NonceSize, c.nonceSize) << c.given;
    // A key of exactly KeyLen bytes must be accepted, which ties the reported length to the cipher
    // behind it.
    auto aead = m->NewAEAD(std::vector<uint8_t>(m->KeyLen, 7));
    EXPECT_TRUE(aead.ok()) << c.given;
  }
}

TEST(LookupMethod, RefusesOtherMethodsWithTheReason) {
  struct Case {
    const char* given;
    const char* text;
  };
  // The message quotes the name trimmed but otherwise as typed, so the user can recognise it: the
  // second row loses its spaces and keeps its underscores and capitals. "chacha20-ietf" without
  // poly1305 has no authentication and falls under the stream ciphers.
  const Case cases[] = {
      {"2022-blake3-aes-128-gcm", "该节点为 Shadowsocks-2022 版（加密方式 2022-blake3-aes-128-gcm），需要 BLAKE3，当前版本暂不支持。"},
      {" 2022_BLAKE3_chacha20-poly1305 ",
       "该节点为 Shadowsocks-2022 版（加密方式 2022_BLAKE3_chacha20-poly1305），需要 BLAKE3，当前版本暂不支持。"},
      {"rc4-md5", "加密方式 rc4-md5 为已废弃的非 AEAD 流加密，Shadowsocks 已不再支持。"},
      {"aes-256-cfb", "加密方式 aes-256-cfb 为已废弃的非 AEAD 流加密，Shadowsocks 已不再支持。"},
      {"AES-128-CFB8", "加密方式 AES-128-CFB8 为已废弃的非 AEAD 流加密，Shadowsocks 已不再支持。"},
      {"camellia-256-cfb", "加密方式 camellia-256-cfb 为已废弃的非 AEAD 流加密，Shadowsocks 已不再支持。"},
      {"chacha20-ietf", "加密方式 chacha20-ietf 为已废弃的非 AEAD 流加密，Shadowsocks 已不再支持。"},
      {"none", "加密方式 none 为已废弃的非 AEAD 流加密，Shadowsocks 已不再支持。"},
      {"aes-256-xyz", "无法识别的加密方式：aes-256-xyz。"},
      {"", "无法识别的加密方式：。"},
  };
  for (const auto& c : cases) {
    auto m = LookupMethod(c.given);
    ASSERT_FALSE(m.ok()) << c.given;
    EXPECT_EQ(m.error().text(), c.text);
  }
}

std::string hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    // High half first, so 0x0b becomes "0b".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(KeyDerivation, MatchesKnownValues) {
  // MD5("foobar") = 3858f62230ac3c915f300c664312c63f; D2 = MD5(D1 + "foobar").
  EXPECT_EQ(hex(evpBytesToKey("foobar", 16)), "3858f62230ac3c915f300c664312c63f");
  // 32 bytes take two MD5 results of 16 bytes each.
  EXPECT_EQ(hex(evpBytesToKey("foobar", 32)),
            "3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf");
  // 24 bytes are the first result and 8 bytes of the second, so a shorter key is a prefix of a
  // longer one.
  EXPECT_EQ(hex(evpBytesToKey("foobar", 24)), "3858f62230ac3c915f300c664312c63f568378529614d22d");

  // RFC 5869's HKDF-SHA1 cases exercise the seam (4: short inputs and two blocks of output;
  // 5: a salt longer than a hash block, so the key is hashed first; 7: no salt at all);
  // ssSubkey fixes the info text.
  auto range = [](int from, int to) {
    std::vector<uint8_t> v;
    // Both ends are included. The counter is an int because a uint8_t would wrap after 0xff and
    // never end the loop.
    for (int i = from; i <= to; ++i) v.push_back(static_cast<uint8_t>(i));
    return v;
  };
  struct Case {
    std::vector<uint8_t> key, salt, info;
    size_t length;
    const char* okm;
  };
  const Case cases[] = {
      {std::vector<uint8_t>(11, 0x0b), range(0, 12), range(0xf0, 0xf9), 42,
       "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
      {range(0, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
       "0bd770a74d1160f7c9f12cd5912a06ebff6adcae899d92191fe4305673ba2ffe8fa3f1a4e5ad79f3f334b3b202b2173c486ea37ce3d397ed"
       "034c7f9dfeb15c5e927336d0441f4c4300e2cff0d0900b52d3b4"},
      {std::vector<uint8_t>(22, 0x0c), {}, {}, 42,
       "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
  };
  for (const auto& c : cases) {
    // The size of this buffer tells hkdfSha1 how much to produce. The 82-byte case needs five
    // SHA-1 blocks of 20 bytes, the last one cut to 2.
    std::vector<uint8_t> okm(c.length);
    ASSERT_TRUE(hkdfSha1(c.key, c.salt, c.info, okm).ok());
    EXPECT_EQ(hex(okm), c.okm);
  }

  auto sub = ssSubkey(bytes("0123456789abcdef"), bytes("saltsaltsaltsalt"), 16);
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(hex(*sub), "dd94948d2d3d14225636353b0fb9f668");
}

}  // namespace
}  // namespace zundra::ssproxy
