#pragma once
// Byte streams as the protocol code sees them. A read returns at least one byte or an error;
// a clean end is ErrorKind::EndOfStream.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace zundra {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<size_t> read(std::span<uint8_t> buffer) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all bytes or fails; a short write is an error.
  virtual Result<size_t> write(std::span<const uint8_t> data) = 0;
};

// Reads exactly buffer.size() bytes: EndOfStream if the stream ends before the first byte,
// UnexpectedEnd if it ends inside.
inline Status readFull(ByteReader& r, std::span<uint8_t> buffer) {
  size_t got = 0;
  while (got < buffer.size()) {
    auto n = r.read(buffer.subspan(got));
    if (!n) {
      if (n.error().is(ErrorKind::EndOfStream)) return got == 0 ? endOfStream() : unexpectedEnd();
      return n.error();
    }
    got += *n;
  }
  return {};
}

}  // namespace zundra
