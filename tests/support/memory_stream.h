#pragma once
// In-memory byte streams for protocol tests; the reader can hand out bytes in small pieces.

#include <algorithm>
#include <string>

#include "base/io.h"

namespace zundra::testing {

class MemoryReader : public ByteReader {
 public:
  explicit MemoryReader(std::string data, size_t chunk = 1 << 20) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> read(std::span<uint8_t> buffer) override {
    if (buffer.empty()) return size_t{0};
    if (pos_ >= data_.size()) return endOfStream();
    size_t n = std::min({buffer.size(), data_.size() - pos_, chunk_});
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

class MemoryWriter : public ByteWriter {
 public:
  Result<size_t> write(std::span<const uint8_t> data) override {
    ++writes;
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
  }
  std::string out;
  int writes = 0;
};

// A writer whose every write fails, as a peer that has gone away.
class FailingWriter : public ByteWriter {
 public:
  Result<size_t> write(std::span<const uint8_t>) override {
    ++writes;
    return Error("write: broken pipe");
  }
  int writes = 0;
};

}  // namespace zundra::testing
