/*
 * Moves the test process into a cgroup made under the v2 mount, asks the kernel which programs sit
 * on that cgroup's IPv4 connect hook, and moves the processes out again at the end. enter has to
 * run first, since it sets the two paths the queries and the destructor work from. The destructor
 * empties the cgroup before removing it, because the kernel keeps a cgroup that still has members.
 */
#include "support/test_cgroup.h"

#include <bpf/bpf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "proxyhost/linux/cgroup_root.h"

namespace zundra::testing {
namespace {

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // The kernel accepts or refuses the text only when it is really written, so without this flush a
  // refused move would look like a success.
  out.flush();
  return static_cast<bool>(out);
}

// This process's place in the v2 hierarchy ("0::/path").
std::string ownCgroup() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // Drops the three characters of the prefix: "0::/a/b" gives "/a/b".
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return "/";
}

}  // namespace

std::string TestCgroup::enter() {
  std::ifstream info("/proc/self/mountinfo");
  std::stringstream text;
  text << info.rdbuf();
  std::string mount = cgroup2MountPoint(text.str());
  if (mount.empty()) return "no cgroup v2 hierarchy is mounted";
  // Must be read before the move, after which the process's own entry names the new cgroup.
  previous_ = mount + ownCgroup() + "/cgroup.procs";
  std::string path = mount + "/zundra-test-" + std::to_string(::getpid());
  std::error_code ec;
  // An existing directory gives false without an error and is used as it is.
  if (!std::filesystem::create_directory(path, ec) && ec) return "cannot make " + path + ": " + ec.message();
  // Set before the move, so the destructor removes the directory even when the move fails.
  path_ = path;
  if (!writeFile(path_ + "/cgroup.procs", std::to_string(::getpid())))
    return "cannot move this process into " + path_ + " (needs root)";
  return "";
}

TestCgroup::~TestCgroup() {
  if (path_.empty()) return;
  // Servers shared by the whole test program end after this: everyone moves out, so the
  // cgroup can go.
  std::ifstream members(path_ + "/cgroup.procs");
  // cgroup.procs takes one process id per write, so the members are moved one at a time.
  std::string pid;
  while (std::getline(members, pid)) (void)writeFile(previous_, pid);
  (void)writeFile(previous_, std::to_string(::getpid()));
  ::rmdir(path_.c_str());
}

namespace {

// The connect hook's program ids on the cgroup; nullopt when it cannot be asked.
std::optional<std::vector<uint32_t>> connectProgramIds(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  __u32 ids[16] = {};
  // Goes in as the room in ids and comes back as the number of programs found.
  __u32 count = 16;
  __u32 flags = 0;
  int rc = bpf_prog_query(fd, BPF_CGROUP_INET4_CONNECT, 0, &flags, ids, &count);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  return std::vector<uint32_t>(ids, ids + count);
}

}  // namespace

int TestCgroup::attachedConnectPrograms() const {
  auto ids = connectProgramIds(path_);
  return ids ? static_cast<int>(ids->size()) : -1;
}

std::vector<uint32_t> TestCgroup::attachedConnectProgramIds() const {
  return connectProgramIds(path_).value_or(std::vector<uint32_t>{});
}

}  // namespace zundra::testing
