/*
 * Turns a cipher name into the spec that gives its key, salt and nonce lengths and makes its
 * cipher. The name is tried as given, then normalized, and only when both miss is it sorted into
 * one of three refusal texts.
 */
#include "ssproxy/method.h"

#include <array>

#include "base/go_format.h"
#include "base/strings.h"

namespace zundra::ssproxy {

namespace {

// Each instantiation is a distinct function of the AeadMaker type, so its address also identifies
// the algorithm: StreamKey::keyDirection compares it to decide whether a kept cipher can be
// rekeyed.
template <AeadAlgorithm A>
Result<std::unique_ptr<AeadCipher>> make(std::span<const uint8_t> key) {
  return newAeadCipher(A, key);
}

// The numbers are key, salt and nonce bytes. They must stay within kMaxKeyLen, kMaxSaltLen and
// kMaxNonceSize, which size the fixed arrays these lengths are cut from.
constexpr std::array<MethodSpec, 5> kMethods{{
    {"aes-128-gcm", 16, 16, 12, &make<AeadAlgorithm::Aes128Gcm>},
    {"aes-192-gcm", 24, 24, 12, &make<AeadAlgorithm::Aes192Gcm>},
    {"aes-256-gcm", 32, 32, 12, &make<AeadAlgorithm::Aes256Gcm>},
    {"chacha20-ietf-poly1305", 32, 32, 12, &make<AeadAlgorithm::ChaCha20Poly1305>},
    {"xchacha20-ietf-poly1305", 32, 32, 24, &make<AeadAlgorithm::XChaCha20Poly1305>},
}};

constexpr std::array<std::string_view, 13> kLegacyNames{
    "rc4",       "rc4-md5",   "none",      "table",   "bf-cfb",   "des-cfb",       "seed-cfb",
    "idea-cfb",  "cast5-cfb", "salsa20",   "xsalsa20", "chacha20", "chacha20-ietf",
};

constexpr std::array<std::string_view, 12> kLegacyPrefixes{
    "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",
    "aes-128-ofb", "aes-192-ofb", "aes-256-ofb", "camellia-",   "salsa20-",    "chacha20-",
};

bool isLegacy(std::string_view name) {
  for (auto n : kLegacyNames) {
    if (name == n) return true;
  }
  // "chacha20-" also matches the supported "chacha20-ietf-poly1305", so this test is only
  // meaningful after the method table has been searched.
  for (auto p : kLegacyPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

std::string normalizeMethodName(std::string_view name) {
  std::string n = foldCase(trimView(name));
  for (char& c : n) {
    if (c == '_') c = '-';
  }
  // Runs after the underscore step, so "AEAD_CHACHA20_POLY1305" loses its prefix here and is then
  // mapped to "chacha20-ietf-poly1305".
  if (n.starts_with("aead-")) n.erase(0, 5);
  if (n == "chacha20-poly1305") return "chacha20-ietf-poly1305";
  if (n == "xchacha20-poly1305") return "xchacha20-ietf-poly1305";
  return n;
}

Result<MethodSpec> LookupMethod(std::string_view name) {
  // A stored node's method is usually written as the method's own name: found without copies
  // on every dial.
  for (const auto& m : kMethods) {
    if (m.Name == name) return m;
  }
  std::string normalized = normalizeMethodName(name);
  for (const auto& m : kMethods) {
    if (m.Name == normalized) return m;
  }
  std::string_view given = trimView(name);
  if (normalized.starts_with("2022-blake3-")) {
    return goError("该节点为 Shadowsocks-2022 版（加密方式 %s），需要 BLAKE3，当前版本暂不支持。", given);
  }
  if (isLegacy(normalized)) {
    return goError("加密方式 %s 为已废弃的非 AEAD 流加密，Shadowsocks 已不再支持。", given);
  }
  return goError("无法识别的加密方式：%s。", given);
}

}  // namespace zundra::ssproxy
