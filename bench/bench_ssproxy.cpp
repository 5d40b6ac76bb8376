// Shadowsocks stream codec throughput beside the raw AEAD speed of the same libraries, in one
// run: per method, 16 KiB writes sealed and opened in place as the relay does (chunks of 16256
// and 128 bytes), and as chunks of 16383 and 1 bytes (the blocking stream's greedy cut),
// against one seal and one open of 16 KiB through OpenSSL (or libsodium for XChaCha20)
// directly. Prints the ratios stream / raw.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ssproxy/kdf.h"
#include "ssproxy/stream_codec.h"

namespace {

using namespace zundra::ssproxy;
// Payload bytes per iteration in both the stream and the raw benchmarks. The ratios at the end
// hold only while both use the same amount.
constexpr size_t kWrite = 16384;

// Each name serves as codec lookup key, benchmark name and raw cipher choice. A name added here
// also needs a branch in evpCipher, or its raw figure will be measured with XChaCha20.
const char* const kMethods[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                "xchacha20-ietf-poly1305"};

// `first` is the payload of the first chunk and the second takes the rest of kWrite. With 16256
// the second holds 128, so the chunks take 16290 and 162 bytes of a 16452-byte buffer at 34 bytes
// of overhead each.
void streamSealOpen(benchmark::State& state, const char* name, size_t first) {
  MethodSpec method = *LookupMethod(name);
  StreamKey key(method, evpBytesToKey("bench", method.KeyLen));
  StreamSealer sealer(key);
  StreamOpener opener(key);
  // The sealer writes its salt here and the opener reads it before the loop, so both derive the
  // same session key and the key set-up stays out of the timing.
  std::vector<uint8_t> salt(method.SaltLen);
  (void)sealer.start(salt);
  (void)opener.next(salt);
  // Chunk layout as in a relay buffer: [18][16383][16] [18][1][16].
  const size_t second = kWrite - first;
  std::vector<uint8_t> wire(kWrite + 2 * kChunkOverhead, 0x5A);
  std::span<uint8_t> a(wire.data(), first + kChunkOverhead);
  std::span<uint8_t> b(wire.data() + a.size(), second + kChunkOverhead);
  // The sealer and opener carry their nonces on from one iteration to the next, so every chunk
  // sealed must be opened once and in the same order. Opening in place puts the payload back for
  // the next round to seal.
  for (auto _ : state) {
    (void)sealer.sealChunk(a);
    (void)sealer.sealChunk(b);
    std::span<uint8_t> in(wire);
    while (!in.empty()) {
      auto step = opener.next(in);
      if (step.kind != StreamOpener::Kind::Payload) state.SkipWithError("open failed");
      in = in.subspan(step.consumed);
    }
    benchmark::DoNotOptimize(wire.data());
  }
  // Counts payload only, 16384 bytes per iteration, without the chunk overhead, to match
  // rawSealOpen.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWrite));
}

// One connection's stream set-up as a relay does it: the master key from the password, the
// sending direction started (salt, subkey, cipher) with the target address sealed, and the
// receiving direction keyed by the peer's salt and opening its first chunk.
void streamSetup(benchmark::State& state, const char* name) {
  MethodSpec method = *LookupMethod(name);
  StreamKey peerKey(method, evpBytesToKey("bench", method.KeyLen));
  StreamSealer peer(peerKey);
  // The peer's first bytes: its salt, then one chunk with a single payload byte. They are sealed
  // once, outside the timed loop.
  std::vector<uint8_t> reply(method.SaltLen + 1 + kChunkOverhead);
  (void)peer.start(reply);
  (void)peer.sealChunk(std::span<uint8_t>(reply).subspan(method.SaltLen));
  // Address type 1 (IPv4), four address bytes, then the port with its high byte first: 0 * 256 +
  // 80 = 80.
  const uint8_t target[7] = {1, 198, 51, 100, 1, 0, 80};
  for (auto _ : state) {
    StreamKey key(method, evpBytesToKey("bench", method.KeyLen));
    StreamSealer sealer(key);
    StreamOpener opener(key);
    std::array<uint8_t, kMaxSaltLen> salt{};
    std::array<uint8_t, sizeof target + kChunkOverhead> sealed{};
    (void)sealer.start(salt);
    (void)sealer.seal(target, sealed);
    // Opening works in place, so each iteration needs a fresh copy of the sealed reply; the copy
    // is part of the measured time.
    std::vector<uint8_t> in(reply);
    // A single call has to take the salt and go on to the first chunk, as anything but a payload
    // counts as a failure.
    auto step = opener.next(in);
    if (step.kind != StreamOpener::Kind::Payload) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(sealed.data());
  }
}

// One part of streamSetup on its own. A connection needs a subkey for each direction, so this cost
// occurs twice there.
void subkeyOnly(benchmark::State& state) {
  std::vector<uint8_t> master(32, 7), salt(32, 9);
  for (auto _ : state) benchmark::DoNotOptimize(ssSubkey(master, salt, 32));
}

// The other key step of streamSetup, done once per connection there.
void masterKeyOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(evpBytesToKey("bench", 32));
}

// Null means the method has no OpenSSL cipher here, which sends rawSealOpen to its libsodium
// branch.
const EVP_CIPHER* evpCipher(const std::string& name) {
  if (name == "aes-128-gcm") return EVP_aes_128_gcm();
  if (name == "aes-192-gcm") return EVP_aes_192_gcm();
  if (name == "aes-256-gcm") return EVP_aes_256_gcm();
  if (name == "chacha20-ietf-poly1305") return EVP_chacha20_poly1305();
  return nullptr;
}

void rawSealOpen(benchmark::State& state, const char* name) {
  // Sized for the largest user: XChaCha20 takes all 24 nonce bytes, while the OpenSSL ciphers read
  // the first 12 by default and as much of the key as their key length.
  std::vector<uint8_t> data(kWrite, 0x5A), tag(16), key(32, 7), nonce(24, 0);
  if (const EVP_CIPHER* cipher = evpCipher(name)) {
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    // Cipher and key are set once; the calls in the loop pass only a nonce, so the key schedule is
    // not timed again.
    EVP_EncryptInit_ex(enc, cipher, nullptr, key.data(), nullptr);
    EVP_DecryptInit_ex(dec, cipher, nullptr, key.data(), nullptr);
    int len = 0;
    for (auto _ : state) {
      ++nonce[0];
      EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce.data());
      EVP_EncryptUpdate(enc, data.data(), &len, data.data(), static_cast<int>(kWrite));
      EVP_EncryptFinal_ex(enc, data.data() + len, &len);
      // The tag exists only after the final call, so it can't be fetched earlier.
      EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
      EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce.data());
      EVP_DecryptUpdate(dec, data.data(), &len, data.data(), static_cast<int>(kWrite));
      // The expected tag must be set before EVP_DecryptFinal_ex, which compares it and returns 1
      // only on a match.
      EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
      if (EVP_DecryptFinal_ex(dec, data.data() + len, &len) != 1) state.SkipWithError("open failed");
      benchmark::DoNotOptimize(data.data());
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  } else {
    if (sodium_init() < 0) state.SkipWithError("libsodium");
    unsigned long long tagLen = 0;
    for (auto _ : state) {
      ++nonce[0];
      // Input and output are the same buffer and the tag is kept apart, as in the OpenSSL branch,
      // so the decryption below restores the data.
      crypto_aead_xchacha20poly1305_ietf_encrypt_detached(data.data(), tag.data(), &tagLen, data.data(), kWrite,
                                                          nullptr, 0, nullptr, nonce.data(), key.data());
      if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(data.data(), nullptr, data.data(), kWrite, tag.data(),
                                                              nullptr, 0, nonce.data(), key.data()) != 0) {
        state.SkipWithError("open failed");
      }
      benchmark::DoNotOptimize(data.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWrite));
}

// Keeps each run's bytes per second to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Only benchmarks that call SetBytesProcessed have this counter, so the setup runs never
      // enter the map. A later run of the same name replaces the earlier value.
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Names carry the run's options after the method ("/min_time:1.000").
  double rate(const std::string& prefix) const {
    for (const auto& [name, value] : rates) {
      // The slash keeps a method from matching a longer name that merely starts with it:
      // "raw/aes-256-gcm" matches "raw/aes-256-gcm/min_time:1.000".
      if (name.rfind(prefix + "/", 0) == 0 || name == prefix) return value;
    }
    return 0;
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  for (const char* m : kMethods) {
    // The last argument becomes `first` in streamSealOpen. The greedy variant below passes the
    // largest chunk payload, 16383, which leaves a second chunk of one byte that costs a full
    // chunk's overhead.
    benchmark::RegisterBenchmark((std::string("stream/") + m).c_str(), streamSealOpen, m, kRelayChunkPayload)
        ->MinTime(1.0);
    benchmark::RegisterBenchmark((std::string("greedy/") + m).c_str(), streamSealOpen, m, kMaxChunkPayload)
        ->MinTime(1.0);
    benchmark::RegisterBenchmark((std::string("raw/") + m).c_str(), rawSealOpen, m)->MinTime(1.0);
  }
  for (const char* m : {"aes-256-gcm", "chacha20-ietf-poly1305"}) {
    benchmark::RegisterBenchmark((std::string("setup/") + m).c_str(), streamSetup, m);
  }
  benchmark::RegisterBenchmark("setup/subkey", subkeyOnly);
  benchmark::RegisterBenchmark("setup/master-key", masterKeyOnly);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // The table below reads the rates this call collects in the reporter, so it can only follow it.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-24s %10s %10s %10s %8s %8s\n", "16 KiB writes, MB/s", "relay", "greedy", "raw", "relay%",
              "greedy%");
  for (const char* m : kMethods) {
    double s = reporter.rate(std::string("stream/") + m), g = reporter.rate(std::string("greedy/") + m),
           r = reporter.rate(std::string("raw/") + m);
    // A benchmark filter on the command line can leave a rate at 0; such a method gets no row,
    // which also avoids a division by zero.
    if (s > 0 && g > 0 && r > 0) {
      // MB here means 1e6 bytes. A stream at 3000 MB/s beside a raw 4000 MB/s prints 75.0%.
      std::printf("%-24s %10.0f %10.0f %10.0f %7.1f%% %7.1f%%\n", m, s / 1e6, g / 1e6, r / 1e6, 100.0 * s / r,
                  100.0 * g / r);
    }
  }
  return 0;
}
