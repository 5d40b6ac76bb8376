#include "platform/ipv6_binding.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/strings.h"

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

bool writeSwitchOff(const fs::path& file) {
  std::ofstream out(file);
  if (!out) return false;
  out << "1\n";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

Result<std::string> DisableIPv6OnAdapters() {
  std::error_code ec;
  if (!fs::is_directory(kConfDir, ec)) return std::string("NOADAPTER|");
  std::vector<std::string> names;
  for (fs::directory_iterator it(kConfDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // "all" and "default" are templates, not adapters.
    if (name == "all" || name == "default" || name == "lo") continue;
    names.push_back(std::move(name));
  }
  if (ec) return std::string("ERROR|") + ec.message();
  std::sort(names.begin(), names.end());

  std::vector<std::string> targets;
  for (const auto& name : names) {
    std::string value;
    if (readSwitch(fs::path(kConfDir) / name / "disable_ipv6", value) && value == "0") targets.push_back(name);
  }
  if (targets.empty()) return std::string("OFF|");
  std::string done;
  for (const auto& name : targets) {
    if (!writeSwitchOff(fs::path(kConfDir) / name / "disable_ipv6")) continue;
    if (!done.empty()) done += ',';
    done += name;
  }
  return "DISABLED|" + done;
}

}  // namespace zundra::platform
