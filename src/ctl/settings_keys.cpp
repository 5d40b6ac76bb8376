/*
 * Maps setting names to fields of ProfileSettings and back. describeSettings turns the fields into
 * text, and applySetting reads such text into one field, checking a value before storing it so
 * that a failure changes nothing. Both share the key constants and mode names, while settingKeys
 * supplies the list for the unknown-key error. A new key therefore needs an entry in all three
 * functions.
 */
#include "ctl/settings_keys.h"

#include "base/strings.h"

namespace zundra::ctl {
namespace {

constexpr std::string_view kMode = "mode";
constexpr std::string_view kWindowsPerNode = "windows-per-node";
constexpr std::string_view kBlockLocalIp = "block-local-ip";
constexpr std::string_view kStartUi = "start-ui-with-windows";
constexpr std::string_view kCustomProcesses = "custom-processes";

// The position is the numeric value of ProxyMode, used as an index when showing and cast back when
// setting, so the order must follow the enum.
constexpr std::string_view kModeNames[] = {"sequential", "simulator-number", "custom-processes"};

Result<bool> readSwitch(std::string_view key, std::string_view value) {
  const std::string v = toLowerAscii(trimView(value));
  if (v == "true" || v == "on" || v == "yes" || v == "1") return true;
  if (v == "false" || v == "off" || v == "no" || v == "0") return false;
  return Error(std::string(key) + " takes on or off");
}

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const std::vector<std::string_view>& settingKeys() {
  static const std::vector<std::string_view> keys{kMode, kWindowsPerNode, kBlockLocalIp, kStartUi, kCustomProcesses};
  return keys;
}

std::vector<std::pair<std::string, std::string>> describeSettings(const ProfileSettings& s) {
  const auto mode = static_cast<size_t>(s.mode);
  std::string names;
  for (const std::string& name : s.customProcessNames) names += (names.empty() ? "" : ",") + name;
  // A mode beyond the names is shown as its number, which avoids reading past the array.
  return {
      {std::string(kMode), mode < std::size(kModeNames) ? std::string(kModeNames[mode]) : std::to_string(mode)},
      {std::string(kWindowsPerNode), std::to_string(s.windowsPerNode)},
      {std::string(kBlockLocalIp), s.blockLocalIp ? "on" : "off"},
      {std::string(kStartUi), s.startUiWithWindows ? "on" : "off"},
      {std::string(kCustomProcesses), names},
  };
}

Status applySetting(ProfileSettings& s, std::string_view key, std::string_view value) {
  if (key == kMode) {
    const std::string v = toLowerAscii(trimView(value));
    for (size_t i = 0; i < std::size(kModeNames); ++i) {
      // Takes the name or its position, so "1" and "simulator-number" set the same mode.
      if (v == kModeNames[i] || v == std::to_string(i)) {
        s.mode = static_cast<ProxyMode>(i);
        return {};
      }
    }
    return Error("mode takes sequential, simulator-number or custom-processes");
  }
  if (key == kWindowsPerNode) {
    const auto n = parseInt64(trimView(value));
    if (!n || *n < 1 || *n > 10) return Error("windows-per-node takes a number from 1 to 10");
    s.windowsPerNode = *n;
    return {};
  }
  if (key == kBlockLocalIp || key == kStartUi) {
    auto on = readSwitch(key, value);
    if (!on) return on.error();
    (key == kBlockLocalIp ? s.blockLocalIp : s.startUiWithWindows) = *on;
    return {};
  }
  if (key == kCustomProcesses) {
    // The new list replaces the old one, and blank parts are dropped: "a, ,b" stores "a" and "b",
    // and a blank value empties the list.
    s.customProcessNames.clear();
    for (const std::string& name : split(value, ',')) {
      if (!trimView(name).empty()) s.customProcessNames.push_back(trim(name));
    }
    return {};
  }
  std::string known;
  for (std::string_view k : settingKeys()) known += (known.empty() ? "" : ", ") + std::string(k);
  return Error("unknown setting \"" + std::string(key) + "\" (" + known + ")");
}

}  // namespace zundra::ctl
