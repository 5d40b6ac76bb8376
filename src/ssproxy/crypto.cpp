#include "ssproxy/crypto.h"

// SHA-1's plain block functions: the subkeys of every connection are HMACs over a few blocks,
// where the EVP layer's per-call bookkeeping (a context duplicated with an allocation for each
// copy) costs more than the hashing. They are deprecated in OpenSSL 3 but present in every build.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "platform/thread_exit.h"

namespace zundra::ssproxy {

namespace {

Error opensslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text.append(": ").append(buf);
  }
  return Error(std::move(text));
}

// Cipher implementations are fetched once; fetching on every use costs more than a small seal.
const EVP_CIPHER* fetchedCipher(AeadAlgorithm algorithm) {
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  switch (algorithm) {
    case AeadAlgorithm::Aes128Gcm: return aes128;
    case AeadAlgorithm::Aes192Gcm: return aes192;
    case AeadAlgorithm::Aes256Gcm: return aes256;
    case AeadAlgorithm::ChaCha20Poly1305: return chacha;
    case AeadAlgorithm::XChaCha20Poly1305: break;
  }
  return nullptr;
}

size_t keySize(AeadAlgorithm algorithm) {
  switch (algorithm) {
    case AeadAlgorithm::Aes128Gcm: return 16;
    case AeadAlgorithm::Aes192Gcm: return 24;
    default: return 32;
  }
}

// AES-GCM and ChaCha20-Poly1305 through OpenSSL. Each direction keeps its own context keyed
// once, so a message only sets the nonce; tags move through parameters rather than ctrl calls,
// which matters for the many 2-byte length blocks of a stream.
class OpensslAead final : public AeadCipher {
 public:
  ~OpensslAead() override {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    OPENSSL_cleanse(key_, sizeof key_);
  }

  Status init(const EVP_CIPHER* cipher, std::span<const uint8_t> key) {
    cipher_ = cipher;
    std::copy(key.begin(), key.end(), key_);
    return {};
  }

  Status rekey(std::span<const uint8_t> key) override {
    if (key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher_))) return Error("AEAD 密钥长度无效");
    std::copy(key.begin(), key.end(), key_);
    // A context made already takes the key in place (no cipher given: it is kept, not reset).
    if (enc_ != nullptr && EVP_CipherInit_ex2(enc_, nullptr, key_, nullptr, 1, nullptr) != 1)
      return opensslError("AEAD 初始化失败");
    if (dec_ != nullptr && EVP_CipherInit_ex2(dec_, nullptr, key_, nullptr, 0, nullptr) != 1)
      return opensslError("AEAD 初始化失败");
    return {};
  }

  Status seal(const uint8_t* nonce, std::span<uint8_t> data, uint8_t* tag) override {
    if (enc_ == nullptr) {
      if (auto s = makeContext(enc_, 1); !s) return s;
    }
    int len = 0;
    if (EVP_EncryptInit_ex2(enc_, nullptr, nullptr, nonce, nullptr) != 1) return opensslError("AEAD 加密失败");
    if (!data.empty() && EVP_EncryptUpdate(enc_, data.data(), &len, data.data(), static_cast<int>(data.size())) != 1) {
      return opensslError("AEAD 加密失败");
    }
    OSSL_PARAM out[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                        OSSL_PARAM_construct_end()};
    if (EVP_EncryptFinal_ex(enc_, data.data() + len, &len) != 1 || EVP_CIPHER_CTX_get_params(enc_, out) != 1) {
      return opensslError("AEAD 加密失败");
    }
    return {};
  }

  Status open(const uint8_t* nonce, std::span<uint8_t> data, const uint8_t* tag) override {
    if (dec_ == nullptr) {
      if (auto s = makeContext(dec_, 0); !s) return s;
    }
    int len = 0;
    if (EVP_DecryptInit_ex2(dec_, nullptr, nullptr, nonce, nullptr) != 1) return opensslError("AEAD 解密失败");
    if (!data.empty() && EVP_DecryptUpdate(dec_, data.data(), &len, data.data(), static_cast<int>(data.size())) != 1) {
      return opensslError("AEAD 解密失败");
    }
    OSSL_PARAM in[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<uint8_t*>(tag), kTagSize),
        OSSL_PARAM_construct_end()};
    if (EVP_CIPHER_CTX_set_params(dec_, in) != 1) return opensslError("AEAD 解密失败");
    if (EVP_DecryptFinal_ex(dec_, data.data() + len, &len) != 1) {
      ERR_clear_error();
      return Error(kAuthenticationFailed);
    }
    return {};
  }

 private:
  Status makeContext(EVP_CIPHER_CTX*& ctx, int encrypt) {
    ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return opensslError("AEAD 初始化失败");
    if (EVP_CipherInit_ex2(ctx, cipher_, key_, nullptr, encrypt, nullptr) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      ctx = nullptr;
      return opensslError("AEAD 初始化失败");
    }
    return {};
  }

  const EVP_CIPHER* cipher_ = nullptr;
  uint8_t key_[32] = {};
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// XChaCha20-Poly1305, which OpenSSL lacks, through libsodium.
class SodiumXChaCha final : public AeadCipher {
 public:
  explicit SodiumXChaCha(std::span<const uint8_t> key) { std::copy(key.begin(), key.end(), key_); }
  ~SodiumXChaCha() override { sodium_memzero(key_, sizeof key_); }

  Status rekey(std::span<const uint8_t> key) override {
    if (key.size() != sizeof key_) return Error("AEAD 密钥长度无效");
    std::copy(key.begin(), key.end(), key_);
    return {};
  }

  Status seal(const uint8_t* nonce, std::span<uint8_t> data, uint8_t* tag) override {
    unsigned long long tagLen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(data.data(), tag, &tagLen, data.data(), data.size(), nullptr,
                                                        0, nullptr, nonce, key_);
    return {};
  }

  Status open(const uint8_t* nonce, std::span<uint8_t> data, const uint8_t* tag) override {
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(data.data(), nullptr, data.data(), data.size(), tag,
                                                            nullptr, 0, nonce, key_) != 0) {
      return Error(kAuthenticationFailed);
    }
    return {};
  }

 private:
  uint8_t key_[crypto_aead_xchacha20poly1305_ietf_KEYBYTES] = {};
};

}  // namespace

Result<std::unique_ptr<AeadCipher>> newAeadCipher(AeadAlgorithm algorithm, std::span<const uint8_t> key) {
  if (key.size() != keySize(algorithm)) return Error("AEAD 密钥长度无效");
  if (algorithm == AeadAlgorithm::XChaCha20Poly1305) {
    static const bool sodiumReady = sodium_init() >= 0;
    if (!sodiumReady) return Error("libsodium 初始化失败");
    return std::unique_ptr<AeadCipher>(new SodiumXChaCha(key));
  }
  const EVP_CIPHER* cipher = fetchedCipher(algorithm);
  if (cipher == nullptr) return opensslError("AEAD 算法不可用");
  auto aead = std::make_unique<OpensslAead>();
  if (auto s = aead->init(cipher, key); !s) return s.error();
  return std::unique_ptr<AeadCipher>(std::move(aead));
}

void md5(std::span<const uint8_t> data, uint8_t* out) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
}

namespace {

constexpr size_t kSha1Size = 20;
constexpr size_t kSha1Block = 64;

// HMAC-SHA1 with the key's inner and outer pads hashed once, so each message costs two short
// digests. A relay derives two subkeys per connection; OpenSSL's generic KDF object (a context,
// a digest fetched by name and a parameter parse on every call) cost many times that.
class HmacSha1 {
 public:
  explicit HmacSha1(std::span<const uint8_t> key) {
    uint8_t block[kSha1Block] = {};
    if (key.size() > kSha1Block) {
      SHA1(key.data(), key.size(), block);
    } else {
      std::copy(key.begin(), key.end(), block);
    }
    uint8_t pad[kSha1Block];
    for (size_t i = 0; i < kSha1Block; ++i) pad[i] = block[i] ^ 0x36;
    SHA1_Init(&inner_);
    SHA1_Update(&inner_, pad, kSha1Block);
    for (size_t i = 0; i < kSha1Block; ++i) pad[i] = block[i] ^ 0x5c;
    SHA1_Init(&outer_);
    SHA1_Update(&outer_, pad, kSha1Block);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
  }
  ~HmacSha1() {
    OPENSSL_cleanse(&inner_, sizeof inner_);
    OPENSSL_cleanse(&outer_, sizeof outer_);
  }
  HmacSha1(const HmacSha1&) = delete;
  HmacSha1& operator=(const HmacSha1&) = delete;

  // MAC of the concatenated parts into out (kSha1Size bytes).
  void mac(std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out) const {
    uint8_t inner[kSha1Size];
    SHA_CTX work = inner_;
    for (auto part : parts) {
      if (!part.empty()) SHA1_Update(&work, part.data(), part.size());
    }
    SHA1_Final(inner, &work);
    work = outer_;
    SHA1_Update(&work, inner, sizeof inner);
    SHA1_Final(out, &work);
    OPENSSL_cleanse(&work, sizeof work);
    OPENSSL_cleanse(inner, sizeof inner);
  }

 private:
  SHA_CTX inner_;
  SHA_CTX outer_;
};

}  // namespace

Status hkdfSha1(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::span<const uint8_t> info,
                std::span<uint8_t> out) {
  if (out.size() > 255 * kSha1Size) return Error("HKDF 派生失败");
  // Extract: an absent salt is a block of zeros.
  static constexpr uint8_t kZeroSalt[kSha1Size] = {};
  uint8_t prk[kSha1Size];
  HmacSha1(salt.empty() ? std::span<const uint8_t>(kZeroSalt) : salt).mac({key}, prk);
  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
  HmacSha1 expand(prk);
  OPENSSL_cleanse(prk, sizeof prk);
  uint8_t t[kSha1Size];
  size_t tLen = 0;
  for (uint8_t counter = 1; !out.empty(); ++counter) {
    expand.mac({std::span<const uint8_t>(t, tLen), info, std::span<const uint8_t>(&counter, 1)}, t);
    tLen = kSha1Size;
    const size_t n = std::min(out.size(), kSha1Size);
    std::copy_n(t, n, out.begin());
    out = out.subspan(n);
  }
  OPENSSL_cleanse(t, sizeof t);
  return {};
}

void wipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

Status randomBytes(std::span<uint8_t> out) {
  if (out.empty()) return {};
  // Salts are drawn a kilobyte at a time per thread: each draw from the generator takes its
  // locks and state checks, which cost more per connection than the bytes. Bytes handed out
  // are wiped from the store.
  constexpr size_t kStore = 1024;
  struct Store {
    uint8_t bytes[kStore];
    size_t left = 0;
    ~Store() { OPENSSL_cleanse(bytes, sizeof bytes); }
  };
  Store& store = platform::ThreadOwned<Store>();
  if (out.size() > kStore / 4) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return opensslError("读取安全随机数失败");
    return {};
  }
  if (store.left < out.size()) {
    if (RAND_bytes(store.bytes, static_cast<int>(kStore)) != 1) {
      store.left = 0;
      return opensslError("读取安全随机数失败");
    }
    store.left = kStore;
  }
  uint8_t* from = store.bytes + (kStore - store.left);
  std::copy_n(from, out.size(), out.begin());
  OPENSSL_cleanse(from, out.size());
  store.left -= out.size();
  return {};
}

}  // namespace zundra::ssproxy
