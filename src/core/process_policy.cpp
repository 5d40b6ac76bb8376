#include "core/process_policy.h"

#include <algorithm>
#include <unordered_set>

#include "base/strings.h"

namespace zundra {
namespace {

constexpr std::string_view kExe = ".exe";
constexpr std::array<std::string_view, 2> kInheritedIgnore = {"conhost.exe", "crashpad_handler.exe"};

// Calls `fn` with each configured target name of the settings, as written.
template <typename Fn>
void forEachListedName(const ProfileSettings& settings, Fn&& fn) {
  if (settings.mode == ProxyMode::ModeCustomProcesses) {
    for (const auto& n : settings.customProcessNames) fn(std::string_view(n));
  } else {
    for (std::string_view n : kDefaultTargetProcesses) fn(n);
  }
}

}  // namespace

std::string NormalizeProcessName(std::string_view name) {
  std::string_view n = trimView(name);
  if (size_t cut = n.find_last_of("/\\"); cut != std::string_view::npos) n.remove_prefix(cut + 1);
  std::string out(n);
  if (!endsWithIgnoreCase(out, kExe)) out.append(kExe);
  return out;
}

TargetMatcher::TargetMatcher(const ProfileSettings& settings) {
  forEachListedName(settings, [&](std::string_view n) {
    std::string normalized = NormalizeProcessName(n);
    if (!normalized.empty()) lowerNames_.push_back(foldCase(normalized));
  });
}

bool TargetMatcher::matches(std::string_view processName) const {
  const std::string lower = foldCase(NormalizeProcessName(processName));
  return std::find(lowerNames_.begin(), lowerNames_.end(), lower) != lowerNames_.end();
}

bool IsTargetProcess(std::string_view name, const ProfileSettings& settings) {
  return TargetMatcher(settings).matches(name);
}

std::vector<std::string> EffectiveProcessNames(const ProfileSettings& settings) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  forEachListedName(settings, [&](std::string_view n) {
    std::string normalized = NormalizeProcessName(n);
    if (normalized.empty() || !seen.insert(foldCase(normalized)).second) return;
    out.push_back(std::move(normalized));
  });
  return out;
}

bool ShouldIgnoreInheritedProcess(std::string_view name) {
  const std::string lower = foldCase(NormalizeProcessName(name));
  return std::find(kInheritedIgnore.begin(), kInheritedIgnore.end(), lower) != kInheritedIgnore.end();
}

}  // namespace zundra
