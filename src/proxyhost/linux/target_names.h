#pragma once
// The form in which policy names and process names meet: trimmed, the last path element,
// lower case, ".exe" appended unless present, so the native qemu-system-x86_64 matches the
// setting qemu-system-x86_64.exe. Empty for an empty name.

#include <string>
#include <string_view>

#include "base/strings.h"

namespace zundra {

inline std::string targetNameKey(std::string_view name) {
  std::string_view t = trimView(name);
  size_t slash = t.find_last_of("/\\");
  if (slash != std::string_view::npos) t = t.substr(slash + 1);
  if (t.empty()) return {};
  std::string key = toLowerAscii(t);
  if (!key.ends_with(".exe")) key += ".exe";
  return key;
}

}  // namespace zundra
