/*
 * Offers the process's standard input and output as a byte reader and writer. Both objects are
 * stateless and ask for the current handle on every transfer, so a handle replaced later with
 * SetStdHandle takes effect.
 */
#include "platform/standard_streams.h"

#include <windows.h>

#include <algorithm>

#include "platform/win32/system_error.h"

namespace zundra::platform {
namespace {

class StdIn final : public ByteReader {
 public:
  Result<size_t> read(std::span<uint8_t> buffer) override {
    // Answered before reading, as zero bytes from ReadFile would be taken for the end of the
    // stream.
    if (buffer.empty()) return size_t{0};
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1u << 30));
    if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer.data(), chunk, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      // The writer closing its end of the pipe is the end of the stream.
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return endOfStream();
      return SystemError("read", "stdin", err);
    }
    if (n == 0) return endOfStream();
    return static_cast<size_t>(n);
  }
};

class StdOut final : public ByteWriter {
 public:
  // Loops until all the data is written, as one call may take less or be capped at 1 GiB. An error
  // does not tell how much went out before it.
  Result<size_t> write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
      if (!::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), data.data() + done, chunk, &n, nullptr)) {
        return LastSystemError("write stdout");
      }
      done += n;
    }
    return done;
  }
};

// One pair of stream objects for the whole process.
struct Streams {
  StdIn in;
  StdOut out;
};

// Built on first use; C++ makes that initialization thread-safe.
Streams& streams() {
  static Streams both;
  return both;
}

}  // namespace

ByteReader& StandardInput() { return streams().in; }

ByteWriter& StandardOutput() { return streams().out; }

}  // namespace zundra::platform
