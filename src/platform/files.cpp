/*
 * Owns one open handle, with kNone marking a closed or moved-from file; moving, destroying and
 * closing all go by that mark, so a handle is closed once.
 */
#include "platform/files.h"

#include <utility>

namespace zundra::platform {

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  // Without this check a self-move would close the file.
  if (this != &other) {
    (void)Close();
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

AppendFile::~AppendFile() { (void)Close(); }

Status AppendFile::Write(std::string_view data) {
  if (handle_ == kNone) return Error("write: file already closed", ErrorKind::Closed);
  return writeHandle(handle_, data);
}

Status AppendFile::Close() {
  if (handle_ == kNone) return okStatus();
  // Cleared before the close, so a failed close is not tried again.
  return closeHandle(std::exchange(handle_, kNone));
}

}  // namespace zundra::platform
