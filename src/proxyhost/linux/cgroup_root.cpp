/*
 * Finds the directory the interception programs attach to. A path named in the environment wins;
 * otherwise this process's mount table is read, each line is split into fields, and the first
 * cgroup2 mount that shows the hierarchy from its root gives the path, with its escapes decoded.
 */
#include "proxyhost/linux/cgroup_root.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "base/strings.h"
#include "platform/environment.h"

namespace zundra {
namespace {

// mountinfo writes blanks, tabs, newlines and backslashes in paths as three octal digits.
std::string unescapeMountPath(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Three more characters must follow the backslash; a shorter tail is copied as it stands. For
    // "\040" the value goes 0, 4, 32, which is a blank.
    if (raw[i] == '\\' && i + 3 < raw.size()) {
      int value = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = raw[i + k];
        if (c < '0' || c > '7') octal = false;
        value = value * 8 + (c - '0');
      }
      if (octal) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string cgroup2MountPoint(std::string_view mountinfo) {
  while (!mountinfo.empty()) {
    size_t end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo = end == std::string_view::npos ? std::string_view() : mountinfo.substr(end + 1);
    // id parent major:minor root mount-point options [optional...] - fstype source options
    auto f = fields(line);
    size_t dash = 0;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // The optional fields vary in number, so the type is found from the dash; five fields must
    // precede it because f[3] and f[4] are read below.
    if (dash < 5 || dash + 1 >= f.size()) continue;
    // A root other than "/" is a mount of a subtree, where processes outside it would not be seen.
    if (f[dash + 1] == "cgroup2" && f[3] == "/") return unescapeMountPath(f[4]);
  }
  return {};
}

Result<std::string> interceptionCgroup() {
  std::string configured = trim(platform::GetEnvOrEmpty(kCgroupVariable));
  if (!configured.empty()) return configured;
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  // An unreadable file leaves the text empty, which ends in the error below.
  text << in.rdbuf();
  std::string mount = cgroup2MountPoint(text.str());
  if (mount.empty())
    return Error("找不到 cgroup v2 挂载点（/proc/self/mountinfo 中没有 cgroup2）：eBPF 拦截驱动需要内核启用 cgroup v2");
  return mount;
}

}  // namespace zundra
