/*
 * Derives keys in two stages: chained MD5 turns a password into a master key, and HKDF-SHA1 turns
 * that key and a salt into a subkey.
 */
#include "ssproxy/kdf.h"

#include <algorithm>

#include "ssproxy/crypto.h"

namespace zundra::ssproxy {

std::vector<uint8_t> evpBytesToKey(std::string_view password, size_t keyLen) {
  std::vector<uint8_t> key;
  key.reserve(keyLen + kMd5Size);
  std::vector<uint8_t> input;
  uint8_t digest[kMd5Size];
  while (key.size() < keyLen) {
    input.clear();
    // The first round hashes the password alone, and later ones put the previous digest in front.
    // A 24-byte key takes two rounds, 32 bytes, and the resize below drops the last 8.
    if (!key.empty()) input.insert(input.end(), digest, digest + kMd5Size);
    input.insert(input.end(), password.begin(), password.end());
    md5(input, digest);
    key.insert(key.end(), digest, digest + kMd5Size);
  }
  key.resize(keyLen);
  return key;
}

Status ssSubkeyInto(std::span<const uint8_t> masterKey, std::span<const uint8_t> salt, std::span<uint8_t> out) {
  static constexpr uint8_t kInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
  return hkdfSha1(masterKey, salt, kInfo, out);
}

Result<std::vector<uint8_t>> ssSubkey(std::span<const uint8_t> masterKey, std::span<const uint8_t> salt,
                                      size_t keyLen) {
  std::vector<uint8_t> out(keyLen);
  if (auto s = ssSubkeyInto(masterKey, salt, out); !s) return s.error();
  return out;
}

}  // namespace zundra::ssproxy
