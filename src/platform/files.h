#pragma once
// File operations whose permission bits or open modes standard C++ cannot express.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zundra::platform {

// Creates `path` with every missing parent (mode 0755 where the platform honours it). An existing
// directory is success.
Status CreateDirectories(const std::string& path);

// The first `maxBytes` bytes of the file at most (ErrorKind::NotFound when it does not exist).
Result<std::string> ReadFileUpTo(const std::string& path, size_t maxBytes);

// Creates or truncates `path` (mode 0644) and makes `data` its whole content.
Status WriteFileReplacing(const std::string& path, std::string_view data);

// A file opened for appending only, created (mode 0644) when missing; closed on destruction.
class AppendFile {
 public:
  static Result<AppendFile> Open(const std::string& path);
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  Result<uint64_t> Size() const;
  // Writes all of `data` at the end of the file.
  Status Write(std::string_view data);
  Status Close();

 private:
  static constexpr intptr_t kNone = -1;
  // The platform's part: writing all bytes to, and closing, an open handle.
  static Status writeHandle(intptr_t handle, std::string_view data);
  static Status closeHandle(intptr_t handle);
  explicit AppendFile(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = kNone;
};

}  // namespace zundra::platform
