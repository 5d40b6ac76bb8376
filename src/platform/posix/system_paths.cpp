/*
 * Finds the program's own path and the user's standard directories from /proc, the environment and
 * the password database. An environment variable that is set but empty counts as unset. Lookups
 * that can fail return nullopt, while the temporary directory falls back to a fixed path.
 */
#include "platform/system_paths.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace zundra::platform {
namespace {

std::optional<std::string> nonEmptyEnv(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::string> ExecutablePath() {
  std::vector<char> buf(PATH_MAX);
  // The buffer doubles after each failed try; from 4096 bytes, the tries use 4096, 8192, 16384 and
  // 32768.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long path silently and adds no terminator, so a completely full buffer may
    // hold a truncated path and is tried again larger.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
  return std::nullopt;
}

std::optional<std::string> CurrentDirectory() {
  std::vector<char> buf(PATH_MAX);
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // ERANGE means the buffer was too small; other errors, such as a deleted directory, would not
    // go away with more room.
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  return std::nullopt;
}

std::optional<std::string> UserCacheDirectory() {
  // A relative XDG_CACHE_HOME is invalid by the XDG rules and ignored.
  if (auto xdg = nonEmptyEnv("XDG_CACHE_HOME"); xdg && (*xdg)[0] == '/') return xdg;
  if (auto home = nonEmptyEnv("HOME")) return *home + "/.cache";
  return std::nullopt;
}

std::optional<std::string> UserHomeDirectory() {
  if (auto home = nonEmptyEnv("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it knows no limit, and 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A user without an entry is reported as return value 0 with found null, so both are checked.
  // The strings found points to live in buf and must be copied before it goes.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return std::string(found->pw_dir);
  return std::nullopt;
}

std::string_view DefaultCommonAppData() { return "/var/lib"; }

std::string_view ExecutableSuffix() { return ""; }

std::string TempDirectory() { return nonEmptyEnv("TMPDIR").value_or("/tmp"); }

}  // namespace zundra::platform
