#pragma once
// Buffered line reading and buffered writing over byte streams, for the JSON-lines control
// connection between the service and the proxy host.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace zundra {

struct LineRead {
  std::string text;      // the line without its line feed
  bool newline = false;  // the line ended with a line feed; false: the input ended
  bool tooLong = false;  // longer than the limit: `text` is empty and the line was skipped
};

class LineReader {
 public:
  // `maxLine` bounds what one line may hold in memory; a longer line is skipped to its end.
  LineReader(ByteReader& source, size_t bufferSize, size_t maxLine);

  // Reads through the next line feed. At the end of input the bytes after the last line feed
  // come back with `newline` false (an empty text when there were none). Errors other than the
  // end of input are returned as they are.
  Result<LineRead> readLine();

 private:
  ByteReader& source_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t maxLine_;
};

class BufferedWriter {
 public:
  BufferedWriter(ByteWriter& sink, size_t bufferSize);

  // Buffers the bytes, writing full buffers through. After a failure every call fails the same.
  Status write(std::string_view data);
  Status flush();

 private:
  ByteWriter& sink_;
  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
  Status failed_;
};

}  // namespace zundra
