/*
 * Splits a byte stream into lines and gathers small writes into larger ones. The reader keeps
 * unread bytes between begin_ and end_, so what follows a line feed waits for the next call. The
 * writer remembers its first failure and repeats it, so nothing more reaches the sink after an
 * error.
 */
#include "base/buffered_io.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace zundra {

LineReader::LineReader(ByteReader& source, size_t bufferSize, size_t maxLine)
    : source_(source), buffer_(std::max<size_t>(bufferSize, 1)), maxLine_(maxLine) {}

Result<LineRead> LineReader::readLine() {
  LineRead out;
  while (true) {
    if (begin_ < end_) {
      const uint8_t* start = buffer_.data() + begin_;
      size_t avail = end_ - begin_;
      const void* hit = std::memchr(start, '\n', avail);
      size_t take = hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - start) : avail;
      if (!out.tooLong) {
        // The line feed doesn't count: with a limit of 4, "abcd" fits and "abcde" does not. Once
        // over, the text is freed and later bytes are only scanned for the line feed.
        if (out.text.size() + take > maxLine_) {
          out.tooLong = true;
          out.text.clear();
          out.text.shrink_to_fit();
        } else {
          out.text.append(reinterpret_cast<const char*>(start), take);
        }
      }
      if (hit) {
        begin_ += take + 1;
        out.newline = true;
        return out;
      }
      begin_ = end_ = 0;
    }
    auto n = source_.read(std::span<uint8_t>(buffer_.data(), buffer_.size()));
    if (!n) {
      // A partial last line is a success here, but any other error discards the text collected so
      // far.
      if (n.error().is(ErrorKind::EndOfStream)) return out;
      return n.error();
    }
    begin_ = 0;
    end_ = *n;
  }
}

BufferedWriter::BufferedWriter(ByteWriter& sink, size_t bufferSize)
    : sink_(sink), buffer_(std::max<size_t>(bufferSize, 1)) {}

Status BufferedWriter::write(std::string_view data) {
  if (!failed_.ok()) return failed_;
  while (!data.empty()) {
    // Only an empty buffer may be bypassed, otherwise these bytes would overtake those still
    // waiting.
    if (used_ == 0 && data.size() >= buffer_.size()) {
      // Large writes skip the copy.
      auto n = sink_.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
      if (!n) return failed_ = n.error();
      return {};
    }
    size_t take = std::min(data.size(), buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, data.data(), take);
    used_ += take;
    data.remove_prefix(take);
    // With 5 of 8 bytes used, a 10-byte write copies 3, flushes, then buffers the remaining 7.
    if (used_ == buffer_.size()) {
      if (Status s = flush(); !s) return s;
    }
  }
  return {};
}

Status BufferedWriter::flush() {
  if (!failed_.ok()) return failed_;
  if (used_ == 0) return {};
  auto n = sink_.write(std::span<const uint8_t>(buffer_.data(), used_));
  if (!n) return failed_ = n.error();
  used_ = 0;
  return {};
}

}  // namespace zundra
