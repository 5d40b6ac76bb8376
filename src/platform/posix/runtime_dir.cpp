#include "platform/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/go_format.h"
#include "base/strings.h"

namespace zundra::platform {
namespace {

std::string chosenDirectory() {
  if (const char* v = std::getenv("ZUNDRA2_PIPE_DIR"); v != nullptr && !trimView(v).empty()) return trim(v);
  if (::geteuid() == 0) return "/run/zundra2";
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && *x != '\0') return std::string(x) + "/zundra2";
  return "/tmp/zundra2-" + std::to_string(::geteuid());
}

Error unsafeDirectory(const std::string& dir, const std::string& reason) {
  return Error(goFormat("管道目录 %s 不可用: %s", dir, reason), ErrorKind::Refused);
}

// Judged on what is there after creation, so a directory someone else made first (or swapped
// in meanwhile) is never used. What cannot be looked at, or is no directory, is left to the
// operation that uses the path, which fails with its own error.
Status checkDirectory(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return okStatus();
  if (S_ISLNK(st.st_mode)) return unsafeDirectory(dir, "它是符号链接");
  if (!S_ISDIR(st.st_mode)) return okStatus();
  const uid_t self = ::geteuid();
  if (st.st_uid != self && st.st_uid != 0) {
    return unsafeDirectory(dir, goFormat("它属于用户 %d，而本程序以用户 %d 运行", static_cast<int64_t>(st.st_uid),
                                         static_cast<int64_t>(self)));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return unsafeDirectory(dir, goFormat("同组或其他用户可以写入（权限 %s）", std::string(mode)));
  }
  return okStatus();
}

}  // namespace

Result<std::string> PipeDirectory() {
  std::string dir = chosenDirectory();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno == ENOENT) {
    // Missing parents (a custom directory) are made like any folder; only the last one holds
    // the sockets.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
    (void)::mkdir(dir.c_str(), 0700);
  }
  if (Status s = checkDirectory(dir); !s) return s.error();
  return dir;
}

Result<std::string> PipePath(std::string_view name) {
  auto dir = PipeDirectory();
  if (!dir) return dir.error();
  if (!dir->empty() && dir->back() != '/') dir->push_back('/');
  return dir->append(name);
}

}  // namespace zundra::platform
