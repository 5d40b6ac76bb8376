#include "base/paths.h"

#include <filesystem>
#include <vector>

namespace zundra {
namespace {

constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);

bool isSeparator(char c) { return c == '/' || c == kSeparator; }

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = isSeparator(path.front());
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && isSeparator(path[i])) ++i;
    size_t start = i;
    while (i < path.size() && !isSeparator(path[i])) ++i;
    std::string_view part = path.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // nothing above the root
    }
    parts.push_back(part);
  }
  if (!rooted && parts.empty()) return std::string(1, '.');
  std::string out;
  if (rooted) out.push_back(kSeparator);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(kSeparator);
    out.append(parts[k]);
  }
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back(kSeparator);
    joined.append(p);
  }
  if (joined.empty()) return joined;
  return cleanPath(joined);
}

}  // namespace zundra
