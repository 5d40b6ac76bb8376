#pragma once
// A fresh directory under the system temp folder, removed with its contents at scope end, and
// environment variables set for one test and restored afterwards.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ids.h"
#include "platform/environment.h"

namespace zundra::testing {

class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("zundra-test-" + newID())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The whole file, or "" when it cannot be read. Paths as std::filesystem::path, which on
// Windows is no std::string.
inline std::string readFile(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  std::string data(size, '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(data.data(), static_cast<std::streamsize>(size));
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

inline void writeFile(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Sets or clears variables; the previous values come back when the object goes out of scope.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) (void)platform::SetEnv(it->first, *it->second);
      else (void)platform::UnsetEnv(it->first);
    }
  }
  ScopedEnv& set(const std::string& name, const std::string& value) {
    remember(name);
    (void)platform::SetEnv(name, value);
    return *this;
  }
  ScopedEnv& unset(const std::string& name) {
    remember(name);
    (void)platform::UnsetEnv(name);
    return *this;
  }

 private:
  void remember(const std::string& name) { saved_.emplace_back(name, platform::GetEnv(name)); }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zundra::testing
