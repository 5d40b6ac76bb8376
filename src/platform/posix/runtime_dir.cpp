#include "platform/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/strings.h"

namespace zundra::platform {

std::string PipeDirectory() {
  std::string dir;
  if (const char* v = std::getenv("ZUNDRA2_PIPE_DIR"); v != nullptr && !trimView(v).empty()) {
    dir = trim(v);
  } else if (geteuid() == 0) {
    dir = "/run/zundra2";
  } else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && *x != '\0') {
    dir = std::string(x) + "/zundra2";
  } else {
    dir = "/tmp/zundra2-" + std::to_string(geteuid());
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (!ec) ::chmod(dir.c_str(), 0755);
  }
  return dir;
}

std::string PipePath(std::string_view name) {
  std::string dir = PipeDirectory();
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  return dir.append(name);
}

}  // namespace zundra::platform
