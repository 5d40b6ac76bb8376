#pragma once
// Text lines queued by threads that may neither wait nor touch the heap (a driver's callback
// threads) for one reader that takes them all at once: a byte ring allocated once, holding at
// most a set number of lines. A line that finds no room is refused whole.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zundra {

class LineRing {
 public:
  LineRing(size_t maxLines, size_t maxBytes);
  LineRing(const LineRing&) = delete;
  LineRing& operator=(const LineRing&) = delete;

  // Appends the pieces, joined, as one line; false when the lines or the bytes are used up.
  bool offer(std::initializer_list<std::string_view> pieces);
  // Every line queued, oldest first; the ring is empty afterwards.
  std::vector<std::string> takeAll();
  size_t size() const;

 private:
  void putLocked(const char* data, size_t n);
  void getLocked(char* data, size_t n);

  const size_t maxLines_;
  const size_t capacity_;
  std::unique_ptr<char[]> bytes_;
  mutable std::mutex mu_;
  size_t head_ = 0;  // where the oldest line starts
  size_t used_ = 0;
  size_t lines_ = 0;
};

}  // namespace zundra
