/*
 * Creates folders, reads and writes whole files, and backs the append file with plain descriptors.
 * Both ways of writing go through one loop that finishes partial writes and repeats interrupted
 * ones. Failures come back as errors naming the system call, so errno is taken before another call
 * can change it.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/system_error.h"

namespace zundra::platform {
namespace {

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", errno);
    }
    // The system may take only part of the data: if it takes 4 of 10 bytes, the loop goes on with
    // the remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return okStatus();
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status CreateDirectories(const std::string& path) {
  if (path.empty()) return Error("mkdir: empty path", ErrorKind::NotFound);
  if (isDirectory(path)) return okStatus();
  // Walk down from the top, creating each missing component.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    // For "/a/b" the cuts fall at 2 and 4, making "/a" and then "/a/b"; starting at 1 skips the
    // root slash.
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0) {
      int err = errno;
      // The component was there already or another process has just made it; either way the walk
      // can go on.
      if (err == EEXIST && isDirectory(part)) continue;
      // Something other than a folder has the name, so the error says that instead of "exists".
      if (err == EEXIST) return SystemError("mkdir", part, ENOTDIR);
      return SystemError("mkdir", part, err);
    }
  }
  return okStatus();
}

Result<std::string> ReadFileUpTo(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  // The full maxBytes is allocated up front and trimmed to what was read; a longer file is cut
  // there without an error.
  std::string data(maxBytes, '\0');
  size_t got = 0;
  while (got < maxBytes) {
    ssize_t n = ::read(fd, data.data() + got, maxBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return SystemError("read", path, err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

Status WriteFileReplacing(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return SystemError("open", path, errno);
  Status st = writeAll(fd, data);
  // A close failure is reported only when the write went well, so the first error is the one
  // returned.
  if (::close(fd) != 0 && st.ok()) return SystemError("close", path, errno);
  return st;
}

Result<AppendFile> AppendFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return SystemError("open", path, errno);
  return AppendFile(fd);
}

Result<uint64_t> AppendFile::Size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return SystemError("fstat", errno);
  return static_cast<uint64_t>(st.st_size);
}

Status AppendFile::writeHandle(intptr_t handle, std::string_view data) { return writeAll(static_cast<int>(handle), data); }

Status AppendFile::closeHandle(intptr_t handle) {
  if (::close(static_cast<int>(handle)) != 0) return SystemError("close", errno);
  return okStatus();
}

}  // namespace zundra::platform
