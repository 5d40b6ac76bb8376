/*
 * Stores each line as a 32-bit length followed by its bytes in a circular buffer. offer appends at
 * the tail and takeAll drains from the head, both under mu_, which the Locked helpers expect to be
 * held already.
 */
#include "base/line_ring.h"

#include <algorithm>
#include <cstring>

namespace zundra {

LineRing::LineRing(size_t maxLines, size_t maxBytes)
    // The pages are touched as lines arrive, not up front.
    : maxLines_(maxLines), capacity_(maxBytes), bytes_(std::make_unique_for_overwrite<char[]>(maxBytes)) {}

void LineRing::putLocked(const char* data, size_t n) {
  // The tail may wrap: with capacity 16, head_ 10 and used_ 4, five bytes split into two at offset
  // 14 and three at offset 0.
  size_t at = (head_ + used_) % capacity_;
  const size_t first = std::min(n, capacity_ - at);
  std::memcpy(bytes_.get() + at, data, first);
  std::memcpy(bytes_.get(), data + first, n - first);
  used_ += n;
}

void LineRing::getLocked(char* data, size_t n) {
  const size_t first = std::min(n, capacity_ - head_);
  std::memcpy(data, bytes_.get() + head_, first);
  std::memcpy(data + first, bytes_.get(), n - first);
  head_ = (head_ + n) % capacity_;
  used_ -= n;
}

bool LineRing::offer(std::initializer_list<std::string_view> pieces) {
  size_t length = 0;
  for (std::string_view p : pieces) length += p.size();
  const auto header = static_cast<uint32_t>(length);
  std::lock_guard lock(mu_);
  // Checked before anything is written, so a refused line leaves no partial record. It also turns
  // away every line at capacity 0, before putLocked would divide by it.
  if (lines_ >= maxLines_ || length > UINT32_MAX || sizeof header + length > capacity_ - used_) return false;
  putLocked(reinterpret_cast<const char*>(&header), sizeof header);
  for (std::string_view p : pieces) putLocked(p.data(), p.size());
  ++lines_;
  return true;
}

std::vector<std::string> LineRing::takeAll() {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  out.reserve(lines_);
  for (; lines_ > 0; --lines_) {
    uint32_t length = 0;
    getLocked(reinterpret_cast<char*>(&length), sizeof length);
    std::string& line = out.emplace_back(length, '\0');
    getLocked(line.data(), length);
  }
  return out;
}

size_t LineRing::size() const {
  std::lock_guard lock(mu_);
  return lines_;
}

}  // namespace zundra
