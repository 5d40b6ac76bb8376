#pragma once
// The AEAD stream format without any I/O: one direction is a salt, then chunks of an encrypted
// 2-byte length and an encrypted payload. The sealer and opener work in place on the caller's
// buffers, so a relay can encrypt and decrypt inside the buffers it reads into.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "ssproxy/crypto.h"
#include "ssproxy/method.h"

namespace zundra::ssproxy {

inline constexpr size_t kMaxChunkPayload = 0x3FFF;                       // what this side sends
inline constexpr size_t kLengthBlockSize = 2 + kTagSize;                 // 18
inline constexpr size_t kChunkOverhead = kLengthBlockSize + kTagSize;    // 34
inline constexpr size_t kMaxReceivedUnit = 0xFFFF + kTagSize;            // a peer may send up to 65535
// The payload of the chunks a relay seals in place: the largest multiple of 128 within the
// limit. OpenSSL's ChaCha20-Poly1305 is about a third slower on lengths that are not a multiple
// of 128, and any chunk size up to the limit is valid for the peer.
inline constexpr size_t kRelayChunkPayload = kMaxChunkPayload / 128 * 128;  // 16256

// The nonce of one direction: a 64-bit counter, least significant byte first, then zeros.
class NonceCounter {
 public:
  explicit NonceCounter(size_t size) : size_(size) {}
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return size_; }
  uint64_t value() const { return value_; }
  void advance() {
    ++value_;
    for (size_t i = 0; i < 8 && ++bytes_[i] == 0; ++i) {
    }
  }

 private:
  std::array<uint8_t, kMaxNonceSize> bytes_{};
  size_t size_;
  uint64_t value_ = 0;
};

// The method and master key shared by both directions of a stream.
struct StreamKey {
  MethodSpec method;
  std::array<uint8_t, kMaxKeyLen> master{};

  StreamKey(const MethodSpec& m, std::span<const uint8_t> masterKey);
  ~StreamKey();
  std::span<const uint8_t> masterKey() const { return {master.data(), method.KeyLen}; }
  // Keys the cipher of one direction by ssSubkey(master, salt): the cipher kept in `cipher`
  // when `madeBy` says it is of this method's algorithm, else a new one (then `madeBy` is set).
  Status keyDirection(std::span<const uint8_t> salt, std::unique_ptr<AeadCipher>& cipher, AeadMaker& madeBy) const;
};

// The sending direction.
class StreamSealer {
 public:
  explicit StreamSealer(const StreamKey& key) : key_(key), nonce_(key.method.NonceSize) {}

  bool started() const { return started_; }
  size_t saltSize() const { return key_.method.SaltLen; }
  uint64_t nonceValue() const { return nonce_.value(); }

  // Draws a fresh salt into `salt` (saltSize() bytes) and makes the direction's cipher.
  Status start(std::span<uint8_t> salt);

  // Seals one chunk in place. The payload lies at offset kLengthBlockSize and the chunk has room
  // for its tag: chunk.size() is payload length + kChunkOverhead, the payload at most
  // kMaxChunkPayload bytes.
  Status sealChunk(std::span<uint8_t> chunk);

  // Seals `plain` as consecutive chunks into `out`, which holds sealedSize(plain.size()) bytes.
  Status seal(std::span<const uint8_t> plain, std::span<uint8_t> out);
  static size_t sealedSize(size_t plainLength);

  // Back to before start(), for the next stream of the key (which may have changed meanwhile);
  // the cipher is kept to be keyed again.
  void reset();

 private:
  const StreamKey& key_;
  NonceCounter nonce_;
  std::unique_ptr<AeadCipher> aead_;
  AeadMaker aeadMadeBy_ = nullptr;
  bool started_ = false;
};

// The receiving direction.
class StreamOpener {
 public:
  enum class Kind { NeedMore, Payload, Failed };
  struct Step {
    Kind kind = Kind::NeedMore;
    size_t consumed = 0;             // bytes from the front of the input that are done with
    std::span<uint8_t> payload;      // Payload: the plaintext, inside the input
    Error error;                     // Failed
  };

  explicit StreamOpener(const StreamKey& key) : key_(key), nonce_(key.method.NonceSize) {}

  // Decodes from the front of `input`, decrypting in place. Salt, length blocks and empty chunks
  // are consumed on the way; it stops after the first non-empty payload, when the input holds
  // less than the next unit, or at a failure (after which the stream is unusable).
  Step next(std::span<uint8_t> input);

  // Bytes of the unit it waits for: the salt, a length block, or a payload with its tag.
  size_t needed() const;
  uint64_t nonceValue() const { return nonce_.value(); }

  // Back to expecting a salt, as StreamSealer::reset.
  void reset();

 private:
  enum class Expect { Salt, Length, Payload };
  const StreamKey& key_;
  NonceCounter nonce_;
  std::unique_ptr<AeadCipher> aead_;
  AeadMaker aeadMadeBy_ = nullptr;
  Expect expect_ = Expect::Salt;
  size_t payloadLength_ = 0;
};

}  // namespace zundra::ssproxy
