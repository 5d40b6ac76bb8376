#pragma once
// The one seam between the Shadowsocks code and the cryptographic libraries: AEAD ciphers,
// the two hashes of the key derivation and the secure random source.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

namespace zundra::ssproxy {

inline constexpr size_t kTagSize = 16;

enum class AeadAlgorithm { Aes128Gcm, Aes192Gcm, Aes256Gcm, ChaCha20Poly1305, XChaCha20Poly1305 };

// One keyed AEAD cipher. Sealing and opening work in place; the nonce has the algorithm's
// size. An object may seal and open, but is not meant for two threads at once.
class AeadCipher {
 public:
  virtual ~AeadCipher() = default;
  // Encrypts `data` in place and writes the 16-byte tag.
  virtual Status seal(const uint8_t* nonce, std::span<uint8_t> data, uint8_t* tag) = 0;
  // Decrypts `data` in place when the tag is authentic; the contents are unspecified otherwise.
  virtual Status open(const uint8_t* nonce, std::span<uint8_t> data, const uint8_t* tag) = 0;
  // Takes a new key of the same algorithm, keeping what was set up for the old one: a relay keys
  // a cipher per direction of every connection, and making and wiping a library context for each
  // cost more than keying one again.
  virtual Status rekey(std::span<const uint8_t> key) = 0;
};

Result<std::unique_ptr<AeadCipher>> newAeadCipher(AeadAlgorithm algorithm, std::span<const uint8_t> key);

// The text of a failed authentication, wrapped by the callers' own prefixes.
inline constexpr const char* kAuthenticationFailed = "message authentication failed";

inline constexpr size_t kMd5Size = 16;
void md5(std::span<const uint8_t> data, uint8_t* out);

// HKDF with SHA-1 (RFC 5869), filling `out`.
Status hkdfSha1(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::span<const uint8_t> info,
                std::span<uint8_t> out);

// Fills `out` from the cryptographically secure random source.
Status randomBytes(std::span<uint8_t> out);

// Overwrites key material in a way the compiler does not leave out.
void wipe(std::span<uint8_t> bytes);

}  // namespace zundra::ssproxy
