/*
 * Offers the process's standard input and output as byte streams over the raw descriptors, without
 * buffering. Each is a single object created on first use, and interrupted calls are retried.
 */
#include "platform/standard_streams.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/system_error.h"

namespace zundra::platform {
namespace {

class StdIn final : public ByteReader {
 public:
  Result<size_t> read(std::span<uint8_t> buffer) override {
    // A zero-length read would return 0 and be mistaken for the end of the stream.
    if (buffer.empty()) return size_t{0};
    while (true) {
      ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return endOfStream();
      if (errno != EINTR) return SystemError("read", "/dev/stdin", errno);
    }
  }
};

class StdOut final : public ByteWriter {
 public:
  // Ignored for the whole process, so writing to a closed pipe fails with EPIPE instead of ending
  // the program.
  StdOut() { ::signal(SIGPIPE, SIG_IGN); }
  // Short writes are continued until everything is out, so success means the full size.
  Result<size_t> write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(STDOUT_FILENO, data.data() + done, data.size() - done);
      if (n >= 0) {
        done += static_cast<size_t>(n);
      } else if (errno != EINTR) {
        return SystemError("write", "/dev/stdout", errno);
      }
    }
    return done;
  }
};

}  // namespace

ByteReader& StandardInput() {
  static StdIn in;
  return in;
}

ByteWriter& StandardOutput() {
  static StdOut out;
  return out;
}

}  // namespace zundra::platform
