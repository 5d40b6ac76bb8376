/*
 * Turns IPv6 off or on per network interface by writing the kernel's disable_ipv6 switches, where
 * "1" means off. Switching off walks the switch folder and answers with a text of the form
 * STATE|detail; switching on takes one named interface or those that are up, and answers with an
 * exit code. Both work on the network namespace of this process.
 */
#include "platform/ipv6_binding.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/posix/system_error.h"

namespace zundra::platform {
namespace {

namespace fs = std::filesystem;

// Per-interface switches of the network namespace the process runs in.
constexpr const char* kConfDir = "/proc/sys/net/ipv6/conf";

bool readSwitch(const fs::path& file, std::string& value) {
  std::ifstream in(file);
  if (!in) return false;
  std::getline(in, value);
  value = trim(value);
  return true;
}

bool writeSwitch(const fs::path& file, const char* value) {
  std::ofstream out(file);
  if (!out) return false;
  out << value << '\n';
  // The value stays in the stream's buffer until the flush, so a write that the kernel refuses
  // shows in the stream state only afterwards.
  out.flush();
  return static_cast<bool>(out);
}

// An interface name as the kernel allows it; anything else (a path, say) names no switch.
bool plausibleInterfaceName(const std::string& name) {
  return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Exit codes of the switch-on steps, as a helper program would report them.
constexpr int kDone = 0;
// Covers a bad name, a missing switch and a failed write, and also a stop request.
constexpr int kRefused = 1;

int switchOn(const std::string& name) {
  if (!plausibleInterfaceName(name)) return kRefused;
  fs::path file = fs::path(kConfDir) / name / "disable_ipv6";
  std::error_code ec;
  // With an error code passed in, a failing check gives false and does not throw, so it ends as a
  // refusal too.
  if (!fs::exists(file, ec)) return kRefused;
  return writeSwitch(file, "0") ? kDone : kRefused;
}

// Interfaces of this process's network namespace that are administratively up, loopback
// excluded. Read through a socket, not /sys, which may show another namespace's interfaces.
Result<std::vector<std::string>> activeInterfaces() {
  struct if_nameindex* list = ::if_nameindex();
  if (list == nullptr) return SystemError("if_nameindex", errno);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Built before the list is freed, since freeing may change errno.
    Error failed = SystemError("socket", errno);
    ::if_freenameindex(list);
    return failed;
  }
  std::vector<std::string> names;
  // The system ends the list with an entry whose index is 0 and whose name is null.
  for (struct if_nameindex* it = list; it->if_index != 0 && it->if_name != nullptr; ++it) {
    struct ifreq request {};
    std::string name = it->if_name;
    // The name must leave room for the terminating null that the zeroed request supplies: with 16
    // bytes, 15 characters fit.
    if (name.size() >= sizeof(request.ifr_name)) continue;
    std::copy(name.begin(), name.end(), request.ifr_name);
    // An interface can vanish between the listing and this query; it is then left out.
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) continue;
    if ((request.ifr_flags & IFF_UP) == 0 || (request.ifr_flags & IFF_LOOPBACK) != 0) continue;
    names.push_back(std::move(name));
  }
  ::close(fd);
  ::if_freenameindex(list);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::string> DisableIPv6OnAdapters() {
  std::error_code ec;
  if (!fs::is_directory(kConfDir, ec)) return std::string("NOADAPTER|");
  std::vector<std::string> names;
  // A failed increment turns the iterator into the end and sets ec, so the loop stops and the
  // check after it tells a failure from a finished walk.
  for (fs::directory_iterator it(kConfDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // "all" and "default" are templates, not adapters.
    if (name == "all" || name == "default" || name == "lo") continue;
    names.push_back(std::move(name));
  }
  if (ec) return std::string("ERROR|") + ec.message();
  // Folder order is not fixed; sorting gives the same order of work and of names in the answer
  // each time.
  std::sort(names.begin(), names.end());

  std::vector<std::string> targets;
  for (const auto& name : names) {
    std::string value;
    // Only adapters with IPv6 still on are taken, so the answer names just those changed here:
    // with eth0 at 0 and wlan0 at 1 it is "DISABLED|eth0".
    if (readSwitch(fs::path(kConfDir) / name / "disable_ipv6", value) && value == "0") targets.push_back(name);
  }
  if (targets.empty()) return std::string("OFF|");
  std::string done;
  for (const auto& name : targets) {
    // An adapter whose switch cannot be written is left out of the answer, and the others are
    // still tried.
    if (!writeSwitch(fs::path(kConfDir) / name / "disable_ipv6", "1")) continue;
    if (!done.empty()) done += ',';
    done += name;
  }
  return "DISABLED|" + done;
}

Result<int> EnableIPv6OnAdapter(std::stop_token stop, const std::string& name) {
  if (stop.stop_requested()) return kRefused;
  return switchOn(name);
}

Result<int> EnableIPv6OnActiveAdapters(std::stop_token stop) {
  auto names = activeInterfaces();
  if (!names) return names.error();
  int code = kDone;
  for (const std::string& name : *names) {
    // A stop ends the run between two interfaces; those already switched on stay on.
    if (stop.stop_requested()) return kRefused;
    // One refusal does not end the loop, but it decides the final code.
    if (switchOn(name) != kDone) code = kRefused;
  }
  return code;
}

}  // namespace zundra::platform
