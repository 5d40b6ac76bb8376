// A node's stream as the reader sees it: either the raw input, or an authentic stream built
// from the input (chunk sizes up to 65535, cut short or with one byte flipped), read through
// buffers of input-chosen sizes from a connection that hands out input-chosen pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/conn.h"
#include "ssproxy/conn.h"
#include "ssproxy/kdf.h"
#include "ssproxy/stream_codec.h"

namespace {

using zundra::Result;

class InputConn : public zundra::Conn {
 public:
  InputConn(std::vector<uint8_t> data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  Result<size_t> read(std::span<uint8_t> b) override {
    if (pos_ >= data_.size()) return zundra::endOfStream();
    // The piece size caps each read, so a chunk may arrive split at points its reader did not ask
    // for. The piece must be at least 1, or a read would return 0 bytes without ever reaching the
    // end.
    size_t k = std::min({b.size(), data_.size() - pos_, piece_});
    std::copy_n(data_.data() + pos_, k, b.data());
    pos_ += k;
    return k;
  }
  Result<size_t> write(std::span<const uint8_t> d) override { return d.size(); }
  zundra::Status close() override { return {}; }
  zundra::Status setDeadline(Deadline) override { return {}; }
  std::string remoteAddress() const override { return "fuzz"; }

 private:
  std::vector<uint8_t> data_;
  size_t piece_;
  size_t pos_ = 0;
};

const char* const kMethods[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                "xchacha20-ietf-poly1305"};

// Builds a stream of SaltLen leading bytes followed by sealed chunks. The key comes from the
// password "fuzz", which must match the one given to NewConn below, or no chunk would
// authenticate.
std::vector<uint8_t> authentic(const zundra::ssproxy::MethodSpec& m, const uint8_t* d, size_t n) {
  zundra::ssproxy::StreamKey key(m, zundra::ssproxy::evpBytesToKey("fuzz", m.KeyLen));
  zundra::ssproxy::StreamSealer sealer(key);
  std::vector<uint8_t> out(m.SaltLen);
  if (!sealer.start(out).ok()) return out;
  size_t i = 0;
  // The size limit is checked before a chunk is added, so the last one may overshoot it. A single
  // leftover input byte is ignored.
  while (i + 2 <= n && out.size() < (1u << 17)) {
    // Only the length is taken from the input, high byte first: 0x01 0x02 gives 258. The payload
    // is filled with the low byte of that length.
    size_t len = (size_t{d[i]} << 8 | d[i + 1]);
    i += 2;
    std::vector<uint8_t> chunk(len + zundra::ssproxy::kChunkOverhead, static_cast<uint8_t>(len));
    (void)sealer.sealChunk(chunk);
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const auto& name = kMethods[data[0] % 5];
  auto method = *zundra::ssproxy::LookupMethod(name);
  // The added 1 keeps both sizes above zero: pieces run from 1 to 24736 bytes, buffers from 1 to
  // 33406.
  const size_t piece = 1 + data[1] * 97;
  const size_t bufferSize = 1 + data[2] * 131;
  const uint8_t mode = data[3];
  data += 4;
  size -= 4;

  std::vector<uint8_t> stream;
  if (mode % 3 == 0) {
    stream.assign(data, data + size);
  } else {
    stream = authentic(method, data, size);
    // Cuts fewer bytes than the stream holds, so at least one remains: mode 4 on 100 bytes leaves
    // 96.
    if (mode % 3 == 1 && !stream.empty()) stream.resize(stream.size() - (mode % stream.size()));
    // The multiplier spreads the 256 mode values over long streams: mode 5 on 100 bytes flips a
    // bit at 39595 % 100 = 95.
    if (mode % 3 == 2 && !stream.empty()) stream[(mode * 7919u) % stream.size()] ^= 0x40;
  }
  auto conn = zundra::ssproxy::NewConn(std::make_unique<InputConn>(std::move(stream), piece), method, "fuzz");
  std::vector<uint8_t> buf(bufferSize);
  // The cap ends the run even if reads keep succeeding.
  for (int reads = 0; reads < 100000; ++reads) {
    if (!conn->read(buf)) break;
  }
  return 0;
}
