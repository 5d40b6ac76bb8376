#pragma once
// One copy of the service per session: a named lock held for the life of the process
// ("Local\NAME" mutex on Windows; an flock on <pipe directory>/NAME.lock here).

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace zundra::platform {

// The fixed error meaning that another copy holds the lock (ErrorKind::AlreadyExists).
Error anotherInstanceRunning();
// True for anotherInstanceRunning(): no other failure of AcquireSingleInstance has its kind.
bool isAnotherInstanceRunning(const Error& error);

class SingleInstance {
 public:
  SingleInstance() = default;
  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&& other) noexcept;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance() { Release(); }

  // Gives the lock up; later calls do nothing.
  void Release();
  bool held() const { return handle_ != kNone; }

 private:
  friend Result<SingleInstance> AcquireSingleInstance(std::string_view name);
  static constexpr intptr_t kNone = -1;
  // Gives the native lock up (the platform's part of Release).
  static void releaseHandle(intptr_t handle);
  explicit SingleInstance(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = kNone;
};

// Takes the lock `name` without waiting: anotherInstanceRunning() when another process holds
// it, any other failure as the system reports it.
Result<SingleInstance> AcquireSingleInstance(std::string_view name);

}  // namespace zundra::platform
