/*
 * Move-only owner that stores INVALID_HANDLE_VALUE as null, so a single null test decides whether
 * there is a handle to close.
 */
#pragma once
// Owns one kernel handle; closes it on destruction.
#include <windows.h>

#include <utility>

namespace zundra::platform {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(valid(h) ? h : nullptr) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    // The source is emptied before this object closes its old handle, so the moved handle has one
    // owner throughout.
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  // The old handle is closed before h is stored, so h must be a different handle.
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = valid(h) ? h : nullptr;
  }

 private:
  static bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  HANDLE h_ = nullptr;
};

}  // namespace zundra::platform
