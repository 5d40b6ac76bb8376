#pragma once
// A blocking stream connection as protocol code sees it: bytes both ways, a deadline for
// both directions, and close.

#include <chrono>
#include <string>

#include "base/io.h"

namespace zundra {

class Conn : public ByteReader, public ByteWriter {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Ends the connection; operations waiting on it return.
  virtual Status close() = 0;
  // Operations still waiting at the deadline fail with timeoutError(); Deadline{} clears it.
  virtual Status setDeadline(Deadline deadline) = 0;
  virtual std::string remoteAddress() const = 0;
};

}  // namespace zundra
