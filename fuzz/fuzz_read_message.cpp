// Any byte sequence on the service pipe: framing then the request decoder.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <span>
#include <string>

#include "base/io.h"
#include "contracts/framing.h"
#include "contracts/service_protocol.h"

namespace {
class SpanReader : public zundra::ByteReader {
 public:
  SpanReader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  zundra::Result<size_t> read(std::span<uint8_t> b) override {
    // Reports the end only once every byte was handed out, so an empty input ends at the first
    // read.
    if (pos_ >= n_) return zundra::endOfStream();
    size_t k = std::min(b.size(), n_ - pos_);
    std::copy_n(d_ + pos_, k, b.data());
    pos_ += k;
    return k;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SpanReader r(data, size);
  // Messages are read back to back from one reader, each into a fresh request so that fields of an
  // earlier message can't linger. The first error, the end of input included, ends the run.
  while (true) {
    zundra::ServiceRequest q;
    if (!zundra::ReadMessage(r, q).ok()) break;
  }
  return 0;
}
