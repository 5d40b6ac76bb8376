#pragma once
// A private pipe directory per test: ZUNDRA2_PIPE_DIR points at a fresh temporary folder for the
// fixture's lifetime, so tests never meet each other's sockets or a running service.

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace zundra::testing {

class TempPipeDir {
 public:
  // `mode` 0755 lets other users reach the sockets; 01777 also lets them create their own.
  explicit TempPipeDir(std::filesystem::perms mode = std::filesystem::perms(0755)) {
    std::filesystem::permissions(dir_.path(), mode);
    env_.set("ZUNDRA2_PIPE_DIR", dir_.str());
  }

  std::string path() const { return dir_.str(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace zundra::testing
