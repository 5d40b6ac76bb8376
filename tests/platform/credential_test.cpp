/*
 * Seals and reopens credentials against a machine secret whose path comes from
 * ZUNDRA2_MACHINE_KEY, which these tests point into temporary directories. Text goes through
 * ProtectCredential to Base64 and back through UnprotectCredential, while openIndependently
 * decrypts the decoded blob directly with OpenSSL, so a matching mistake in both production calls
 * would still show. The environment variable must be set before a call, because it selects the
 * secret that call works with. Later tests switch the path halfway through to stand for a foreign,
 * malformed, lost or restored secret.
 */
#include "platform/credential.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "support/temp_dir.h"

namespace zundra {
namespace {

namespace fs = std::filesystem;
using platform::ProtectCredential;
using platform::UnprotectCredential;
using testing::ScopedEnv;
using testing::TempDir;

// Member order matters: keyPath is initialised from tmp.file, so tmp has to be declared before it.
// On destruction env goes before tmp, so the variable is dealt with while the directory object
// still exists.
struct KeyFixture {
  TempDir tmp;
  ScopedEnv env;
  std::string keyPath = tmp.file("conf/zundra2/machine.key");
  KeyFixture() { env.set("ZUNDRA2_MACHINE_KEY", keyPath); }
};

// An independent reading of the stored form: version 1, 12-byte nonce, ciphertext, 16-byte tag,
// AES-256-GCM with "ZUNDRA2" as associated data.
std::optional<std::string> openIndependently(const std::string& key, const std::string& blob) {
  // 29 is 1 + 12 + 16, the size of a blob around an empty plaintext. The check also keeps the
  // unsigned subtraction below from wrapping. For "same" the blob has 33 bytes, so n is 4, the
  // ciphertext starts at 13 and the tag at 17.
  if (blob.size() < 29 || blob[0] != 1) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  const size_t n = blob.size() - 29;
  std::string plain(n, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The key must hold 32 bytes, since AES-256 reads that many from the pointer. The calls depend
  // on their order: key and nonce, then associated data with a null output, then ciphertext, then
  // the expected tag, and last the final step that compares tags. No nonce length is set because
  // 12 bytes is the GCM default in OpenSSL.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               in + 1) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>("ZUNDRA2"), 7) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, in + 13,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(in + 13 + n)) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  // The chain above stops at the first failing step without returning, so the context is freed on
  // success and on failure alike.
  EVP_CIPHER_CTX_free(ctx);
  // GCM hands out plaintext before the tag is checked, so the buffer is dropped unless the final
  // step succeeded.
  if (!ok) return std::nullopt;
  return plain;
}

TEST(Credential, RoundTripUnderAFreshMachineSecret) {
  KeyFixture f;
  // The empty case has to come first: the first non-empty protection below creates the key file,
  // and the check for its absence would then fail.
  auto empty = ProtectCredential("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(fs::exists(f.keyPath)) << "an empty password never touches the secret";
  auto emptyBack = UnprotectCredential("");
  ASSERT_TRUE(emptyBack.ok());
  EXPECT_EQ(*emptyBack, "");

  // The last text is built with an explicit length of 10 (3 + 1 + 6), otherwise the constructor
  // would stop at the embedded nul and test only "nul".
  for (std::string plain : {std::string("p"), std::string("密码 with spaces"), std::string(5000, 'x'),
                            std::string("nul\0inside", 10)}) {
    auto sealed = ProtectCredential(plain);
    ASSERT_TRUE(sealed.ok()) << sealed.error().text();
    if (plain.size() > 8) {  // short texts may occur in the Base64 by chance
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    auto opened = UnprotectCredential(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, plain);
  }
  auto a = ProtectCredential("same");
  auto b = ProtectCredential("same");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b) << "fresh nonce per protection";

  ASSERT_TRUE(fs::exists(f.keyPath));
  EXPECT_EQ(fs::file_size(f.keyPath), 32u);
  // Masking with perms::all and comparing for equality demands exactly 0600; an extra group or
  // other bit fails as much as a missing owner bit.
  EXPECT_EQ(fs::status(f.keyPath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(f.keyPath).parent_path()), fs::directory_iterator()), 1)
      << "no temporary file left beside the secret";

  // The raw file bytes serve directly as the AES key here, which pins that the stored secret is
  // the key itself and not input to a derivation.
  auto blob = base64Decode(*a);
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(openIndependently(testing::readFile(f.keyPath), *blob), "same");
}

TEST(Credential, ExistingSecretIsUsed) {
  KeyFixture f;
  fs::create_directories(fs::path(f.keyPath).parent_path());
  // Any 32 bytes make a valid key. Opening with this local copy, not with the file read back,
  // proves that the existing secret was used and not silently replaced.
  const std::string key(32, '\x5a');
  testing::writeFile(f.keyPath, key);
  auto sealed = ProtectCredential("hello");
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();
  EXPECT_EQ(openIndependently(key, base64Decode(*sealed).value()), "hello");
}

TEST(Credential, Failures) {
  KeyFixture f;
  auto good = ProtectCredential("secret");
  ASSERT_TRUE(good.ok());
  std::string blob = base64Decode(*good).value();

  std::string tampered = blob;
  // "secret" has 6 bytes, so the ciphertext covers 13 to 18 and the tag starts at 19. Index 20 is
  // the second tag byte, and one flipped bit there must fail authentication.
  tampered[20] ^= 1;
  std::string otherVersion = blob;
  otherVersion[0] = 2;
  // The rows follow the order of the checks. In "not base64!" the space at index 3 is the first
  // illegal byte. "short" also has a wrong version byte but is reported as too short, so length is
  // tested before version. The version byte is not part of the associated data, so a changed
  // version needs its own check.
  const std::pair<std::string, std::string> cases[] = {
      {"not base64!", "密文 Base64 无效: illegal base64 data at input byte 3"},
      {base64Encode("short"), "DPAPI 解密失败: protected data too short"},
      {base64Encode(otherVersion), "DPAPI 解密失败: unsupported protected data version 2"},
      {base64Encode(tampered), "DPAPI 解密失败: message authentication failed"},
  };
  for (const auto& [text, want] : cases) {
    auto r = UnprotectCredential(text);
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(r.error().text(), want);
  }

  // Another machine's secret cannot open it.
  TempDir other;
  ScopedEnv env;
  env.set("ZUNDRA2_MACHINE_KEY", other.file("machine.key"));
  // This call creates the second secret. Without it the next unprotection would fail because the
  // file is missing, not because the key is different.
  ASSERT_TRUE(ProtectCredential("makes the other secret").ok());
  auto foreign = UnprotectCredential(*good);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().text(), "DPAPI 解密失败: message authentication failed");

  // A secret file of the wrong size is refused, not used or replaced.
  testing::writeFile(other.file("short.key"), "tiny");
  env.set("ZUNDRA2_MACHINE_KEY", other.file("short.key"));
  auto refused = ProtectCredential("x");
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 is a prefix test; the remaining text may vary. The file has 4 bytes
  // where 32 are required.
  EXPECT_EQ(refused.error().text().rfind("DPAPI 加密失败: machine secret ", 0), 0u) << refused.error().text();
  EXPECT_EQ(testing::readFile(other.file("short.key")), "tiny");
}

// A missing secret is created only by a protection that allows it; reading back or a refused
// protection fails and leaves no secret behind, so stored texts stay openable once it returns.
TEST(Credential, MissingSecretIsCreatedOnlyWhenAllowed) {
  KeyFixture f;
  const std::string sealed = ProtectCredential("kept").value();
  // The secret is read once per path, so its loss is played by pointing at a path without one.
  ScopedEnv env;
  const std::string lost = f.tmp.file("moved/machine.key");
  env.set("ZUNDRA2_MACHINE_KEY", lost);
  const std::string missing = "open " + lost + ": no such file or directory";

  struct Case {
    const char* name;
    std::function<Result<std::string>()> call;
    std::string wantError;  // empty: succeeds
    bool secretAfter;
  };
  // The rows share one path and run in order. The allowed protection must be last because it
  // creates the file that the first two expect to be absent. Its success after two failures also
  // shows that a failed lookup of a path is not remembered.
  const Case cases[] = {
      {"read back", [&] { return UnprotectCredential(sealed); }, "DPAPI 解密失败: " + missing, false},
      {"refused protection", [] { return ProtectCredential("new", platform::SecretCreation::Refused); },
       "DPAPI 加密失败: " + missing, false},
      {"allowed protection", [] { return ProtectCredential("new", platform::SecretCreation::Allowed); }, "", true},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    if (c.wantError.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), c.wantError) << c.name;
    }
    EXPECT_EQ(fs::exists(lost), c.secretAfter) << c.name;
  }

  // The old secret put back in a new place opens the old text again.
  const std::string restored = f.tmp.file("restored.key");
  testing::writeFile(restored, testing::readFile(f.keyPath));
  env.set("ZUNDRA2_MACHINE_KEY", restored);
  EXPECT_EQ(UnprotectCredential(sealed).value(), "kept");
}

TEST(Credential, ConcurrentFirstUseAgreesOnOneSecret) {
  KeyFixture f;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates. The jthreads join at the end of the inner scope, before the results are read.
  std::vector<std::string> sealed(6);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < sealed.size(); ++i)
      threads.emplace_back([&, i] { sealed[i] = ProtectCredential("p" + std::to_string(i)).value(); });
  }
  // If two threads had each made a secret and kept using their own, at least one of these texts
  // would fail to open under the secret that remained.
  for (size_t i = 0; i < sealed.size(); ++i) EXPECT_EQ(UnprotectCredential(sealed[i]).value(), "p" + std::to_string(i));
}

}  // namespace
}  // namespace zundra
