/*
 * Cleans and joins paths purely as text, without asking the file system. cleanPath sets the volume
 * aside, folds the remaining parts on a stack and writes them back with the style's separator;
 * joinPath glues its parts together and leaves the tidying to cleanPath.
 */
#include "base/paths.h"

#include <vector>

namespace zundra {
namespace {

char separatorOf(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

bool isSeparator(char c, PathStyle style) { return c == '/' || (style == PathStyle::Windows && c == '\\'); }

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the Windows volume the path starts with: "C:" or "\\server\share"; 0 for none.
// ".." never climbs above it.
size_t volumeLength(std::string_view path, PathStyle style) {
  if (style != PathStyle::Windows) return 0;
  if (path.size() >= 2 && isLetter(path[0]) && path[1] == ':') return 2;
  if (path.size() < 3 || !isSeparator(path[0], style) || !isSeparator(path[1], style) || isSeparator(path[2], style)) {
    return 0;
  }
  size_t i = 2;
  while (i < path.size() && !isSeparator(path[i], style)) ++i;  // server
  // Without a share name it is no volume, only a rooted path.
  if (i + 1 >= path.size() || isSeparator(path[i + 1], style)) return 0;
  ++i;
  while (i < path.size() && !isSeparator(path[i], style)) ++i;  // share
  return i;
}

}  // namespace

std::string cleanPath(std::string_view path, PathStyle style) {
  if (path.empty()) return ".";
  const char separator = separatorOf(style);
  std::string out;
  const size_t volume = volumeLength(path, style);
  for (char c : path.substr(0, volume)) out.push_back(isSeparator(c, style) ? separator : c);
  path.remove_prefix(volume);
  // A drive takes exactly 2 characters and a share volume more. A share is rooted by itself, but a
  // drive needs a separator after it: "C:\a" is rooted, "C:a" is not.
  const bool unc = volume > 2;
  const bool rooted = unc || (!path.empty() && isSeparator(path.front(), style));
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && isSeparator(path[i], style)) ++i;
    size_t start = i;
    while (i < path.size() && !isSeparator(path[i], style)) ++i;
    std::string_view part = path.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." must not be cancelled by the next one: "a/../../b" drops a, keeps the second
      // ".." and gives "../b", whereas "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // nothing above the root
    }
    parts.push_back(part);
  }
  if (!rooted && parts.empty()) return out + '.';
  // A bare share stays without a trailing separator, while a root such as "/" or "C:\" needs it.
  if (rooted && !(unc && parts.empty())) out.push_back(separator);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(separator);
    out.append(parts[k]);
  }
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> parts, PathStyle style) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back(separatorOf(style));
    joined.append(p);
  }
  // Returns early because cleanPath would turn the empty text into ".".
  if (joined.empty()) return joined;
  return cleanPath(joined, style);
}

}  // namespace zundra
