#pragma once
// A private pipe directory per test: ZUNDRA2_PIPE_DIR points at a fresh temporary folder for the
// fixture's lifetime, so tests never meet each other's sockets or a running service.

#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace zundra::testing {

class TempPipeDir {
 public:
  // `mode` 0755 lets other users reach the sockets. With `owner` >= 0 (this process being root)
  // the directory is that user's, who may then create sockets in it.
  explicit TempPipeDir(std::filesystem::perms mode = std::filesystem::perms(0755), int owner = -1) {
    std::filesystem::permissions(dir_.path(), mode);
    if (owner >= 0) changeOwner(owner);
    env_.set("ZUNDRA2_PIPE_DIR", dir_.str());
  }

  std::string path() const { return dir_.str(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  void changeOwner(int owner);

  TempDir dir_;
  ScopedEnv env_;
};

#ifndef _WIN32
inline void TempPipeDir::changeOwner(int owner) {
  (void)!::chown(dir_.str().c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(owner));
}
#else
inline void TempPipeDir::changeOwner(int) {}
#endif

}  // namespace zundra::testing
