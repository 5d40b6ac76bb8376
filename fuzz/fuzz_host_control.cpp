// Arbitrary bytes on the proxy host's control input: every line is decoded, dispatched to an
// engine and answered; nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <string>

#include "proxyhost/control_loop.h"
#include "proxyhost/unavailable_driver.h"

namespace {

class Bytes : public zundra::ByteReader {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  zundra::Result<size_t> read(std::span<uint8_t> buffer) override {
    if (pos_ >= size_) return zundra::endOfStream();
    // Small reads exercise lines split across reads.
    size_t n = std::min({buffer.size(), size_ - pos_, size_t{97}});
    std::copy_n(data_ + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class Sink : public zundra::ByteWriter {
 public:
  zundra::Result<size_t> write(std::span<const uint8_t> data) override { return data.size(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  Sink out;
  zundra::ResponseCache cache;
  zundra::ProxyEngine engine(
      [](zundra::InterceptionEvents& events) { return zundra::newUnavailableNetFilterDriver(events); });
  zundra::runControlLoop(engine, in, out, cache);
  return 0;
}
