/*
 * Collects one line byte by byte, leaving the source of the bytes to the caller's readByte.
 */
#include "platform/terminal.h"

#include <cstdio>

namespace zundra::platform::detail {

Result<std::string> promptAndReadLine(std::string_view prompt, size_t limit, const std::function<bool(char&)>& readByte) {
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  std::string line;
  bool ended = false;
  for (;;) {
    char c = 0;
    if (!readByte(c)) {
      ended = true;
      break;
    }
    if (c == '\n') break;
    // Bytes past the limit are still consumed, so the rest of a long line is not left for the next
    // read.
    if (line.size() < limit) line += c;
  }
  // Input that ends without a newline still counts if it held any bytes.
  if (ended && line.empty()) return Error("no input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace zundra::platform::detail
