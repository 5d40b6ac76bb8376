/*
 * Seals and opens the two directions of a stream, each with its own salt, subkey and nonce counter
 * over a shared StreamKey. The sealer must be started before it seals; the opener is a state
 * machine that takes the salt first, then alternates between length and payload. Both count one
 * nonce per sealed block, so chunks have to be processed in exactly the order they were sent.
 */
#include "ssproxy/stream_codec.h"

#include <algorithm>

#include "ssproxy/kdf.h"

namespace zundra::ssproxy {

StreamKey::StreamKey(const MethodSpec& m, std::span<const uint8_t> masterKey) : method(m) {
  // A shorter key leaves zeros behind it and a longer one is cut at 32 bytes; masterKey() returns
  // KeyLen bytes either way.
  std::copy_n(masterKey.begin(), std::min(masterKey.size(), master.size()), master.begin());
}

StreamKey::~StreamKey() { wipe(master); }

Status StreamKey::keyDirection(std::span<const uint8_t> salt, std::unique_ptr<AeadCipher>& cipher,
                               AeadMaker& madeBy) const {
  std::array<uint8_t, kMaxKeyLen> subkey;
  const auto key = std::span<uint8_t>(subkey).first(method.KeyLen);
  Status s = ssSubkeyInto(masterKey(), salt, key);
  // Rekeying is only valid within one algorithm, hence the maker comparison. If making a new
  // cipher fails, the old cipher and its maker stay paired.
  if (s && cipher && madeBy == method.NewAEAD) {
    s = cipher->rekey(key);
  } else if (s) {
    auto made = method.NewAEAD(key);
    if (made) {
      cipher = std::move(*made);
      madeBy = method.NewAEAD;
    } else {
      s = made.error();
    }
  }
  wipe(subkey);
  return s;
}

Status StreamSealer::start(std::span<uint8_t> salt) {
  salt = salt.first(saltSize());
  if (auto s = randomBytes(salt); !s) return s;
  if (auto s = key_.keyDirection(salt, aead_, aeadMadeBy_); !s) return s;
  // The counter may restart at zero because the fresh salt has just given the cipher a new subkey.
  nonce_ = NonceCounter(key_.method.NonceSize);
  started_ = true;
  return {};
}

void StreamSealer::reset() {
  started_ = false;
  nonce_ = NonceCounter(key_.method.NonceSize);
}

void StreamOpener::reset() {
  expect_ = Expect::Salt;
  payloadLength_ = 0;
  nonce_ = NonceCounter(key_.method.NonceSize);
}

Status StreamSealer::sealChunk(std::span<uint8_t> chunk) {
  // The chunk must hold at least kChunkOverhead bytes or this subtraction wraps. A 134-byte chunk
  // gives n = 100: length at 0, its tag at 2, payload at 18, payload tag at 118.
  const size_t n = chunk.size() - kChunkOverhead;
  chunk[0] = static_cast<uint8_t>(n >> 8);
  chunk[1] = static_cast<uint8_t>(n);
  if (auto s = aead_->seal(nonce_.data(), chunk.first(2), chunk.data() + 2); !s) return s;
  // Length and payload are sealed under the same key, so each needs its own nonce; a chunk
  // advances the counter by two.
  nonce_.advance();
  if (auto s = aead_->seal(nonce_.data(), chunk.subspan(kLengthBlockSize, n), chunk.data() + kLengthBlockSize + n);
      !s) {
    return s;
  }
  nonce_.advance();
  return {};
}

size_t StreamSealer::sealedSize(size_t plainLength) {
  // Rounds up: 16383 bytes fit one chunk, while 16384 need two and take 16384 + 68 = 16452 bytes.
  // Empty input gives zero.
  size_t chunks = (plainLength + kMaxChunkPayload - 1) / kMaxChunkPayload;
  return plainLength + chunks * kChunkOverhead;
}

Status StreamSealer::seal(std::span<const uint8_t> plain, std::span<uint8_t> out) {
  size_t at = 0;
  while (!plain.empty()) {
    size_t n = std::min(plain.size(), kMaxChunkPayload);
    auto chunk = out.subspan(at, n + kChunkOverhead);
    std::copy_n(plain.begin(), n, chunk.begin() + kLengthBlockSize);
    if (auto s = sealChunk(chunk); !s) return s;
    plain = plain.subspan(n);
    at += chunk.size();
  }
  return {};
}

size_t StreamOpener::needed() const {
  switch (expect_) {
    case Expect::Salt: return key_.method.SaltLen;
    case Expect::Length: return kLengthBlockSize;
    case Expect::Payload: return payloadLength_ + kTagSize;
  }
  return 0;
}

StreamOpener::Step StreamOpener::next(std::span<uint8_t> input) {
  Step step;
  for (;;) {
    const size_t need = needed();
    auto unit = input.subspan(step.consumed);
    // A partial unit is neither decrypted nor consumed, so the caller has to pass its bytes again
    // together with what follows.
    if (unit.size() < need) return step;
    unit = unit.first(need);
    switch (expect_) {
      case Expect::Salt: {
        if (auto s = key_.keyDirection(unit, aead_, aeadMadeBy_); !s) {
          step.kind = Kind::Failed;
          step.error = s.error();
          return step;
        }
        nonce_ = NonceCounter(key_.method.NonceSize);
        expect_ = Expect::Length;
        break;
      }
      case Expect::Length: {
        auto s = aead_->open(nonce_.data(), unit.first(2), unit.data() + 2);
        if (!s) {
          step.kind = Kind::Failed;
          step.error = s.error().wrap("SS 解密封包长度失败");
          return step;
        }
        nonce_.advance();
        // The length is read only after its tag has been verified. Bytes 0x01 0x2C give 300, and
        // needed() then asks for 316.
        payloadLength_ = (size_t{unit[0]} << 8) | unit[1];
        expect_ = Expect::Payload;
        break;
      }
      case Expect::Payload: {
        auto body = unit.first(payloadLength_);
        auto s = aead_->open(nonce_.data(), body, unit.data() + payloadLength_);
        if (!s) {
          step.kind = Kind::Failed;
          step.error = s.error().wrap("SS 解密载荷失败");
          return step;
        }
        nonce_.advance();
        expect_ = Expect::Length;
        // Counted here because this case leaves the switch by return or continue, and neither
        // reaches the addition at the bottom of the loop.
        step.consumed += need;
        if (!body.empty()) {
          step.kind = Kind::Payload;
          step.payload = body;
          return step;
        }
        continue;
      }
    }
    step.consumed += need;
  }
}

}  // namespace zundra::ssproxy
