#pragma once
// Which processes the service cares about, and how their names compare: the built-in emulator
// list or the user's own list, the auxiliary processes that never get a node of their own, and
// the normalized name form used wherever process names meet.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/service_protocol.h"

namespace zundra {

// The built-in emulator executables, in order. Two pairs differ only in letter case.
inline constexpr std::array<std::string_view, 25> kDefaultTargetProcesses = {
    "uemuheadless.exe",   "MEmuHeadless.exe",    "NoxVMHandle.exe",       "LdBoxHeadless.exe",
    "VBoxHeadless.exe",   "SD-Network.exe",      "GSVxHeadless.exe",      "51_2227001HD-Network.exe",
    "GpvmHeadless.exe",   "LDSBoxHeadless.exe",  "SydvmHeadless.exe",     "TBoxHeadless.exe",
    "AndroidEmulator.exe", "HD-Player.exe",      "NemuHeadless.exe",      "LdVBoxHeadless.exe",
    "DdemuHandle.exe",    "LsBoxHeaDless.exe",   "NoxVBoxHandle.exe",     "dVBoxHeadless.exe",
    "Ld9BoxHeadless.exe", "lsboxheadless.exe",   "ldboxheadless.exe",     "MuMuVMMHeadless.exe",
    "MuMuNxDevice.exe",
};

// Trimmed, reduced to the part after the last "/" or "\", ".exe" appended unless present in any
// letter case. An empty name becomes ".exe".
std::string NormalizeProcessName(std::string_view name);

// Compares names against the target list of one settings record. Build it once to test many
// names against the same settings.
class TargetMatcher {
 public:
  explicit TargetMatcher(const ProfileSettings& settings);
  bool matches(std::string_view processName) const;

 private:
  std::vector<std::string> lowerNames_;  // normalized, lower-cased, non-empty
};

// The custom names when the mode is ModeCustomProcesses, else the built-in list.
bool IsTargetProcess(std::string_view name, const ProfileSettings& settings);
// The target list normalized, de-duplicated ignoring letter case (first form wins), in order.
std::vector<std::string> EffectiveProcessNames(const ProfileSettings& settings);
// Console hosts and crash reporters never get a node of their own, even from their parent.
bool ShouldIgnoreInheritedProcess(std::string_view name);

}  // namespace zundra
