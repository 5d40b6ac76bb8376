#pragma once
// A private pipe directory per test: ZUNDRA2_PIPE_DIR points at a fresh temporary folder for the
// fixture's lifetime, so tests never meet each other's sockets or a running service.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace zundra::testing {

class TempPipeDir {
 public:
  // `mode` 0755 lets other users reach the sockets; 01777 also lets them create their own.
  explicit TempPipeDir(std::filesystem::perms mode = std::filesystem::perms(0755)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zundra-pipe-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    std::filesystem::permissions(path_, mode);
    const char* old = std::getenv("ZUNDRA2_PIPE_DIR");
    if (old != nullptr) saved_ = old;
    hadOld_ = old != nullptr;
    ::setenv("ZUNDRA2_PIPE_DIR", path_.c_str(), 1);
  }
  ~TempPipeDir() {
    if (hadOld_) {
      ::setenv("ZUNDRA2_PIPE_DIR", saved_.c_str(), 1);
    } else {
      ::unsetenv("ZUNDRA2_PIPE_DIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempPipeDir(const TempPipeDir&) = delete;
  TempPipeDir& operator=(const TempPipeDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string saved_;
  bool hadOld_ = false;
};

}  // namespace zundra::testing
