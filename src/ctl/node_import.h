#pragma once
// A node file to import: a JSON list in the pipe's node form, or one node link per line
// (blank lines and lines starting with "#" skipped). Bad lines are collected with their line
// numbers so the caller can refuse the whole file or skip them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "contracts/service_protocol.h"

namespace zundra::ctl {

// The largest file taken: the pipe's largest message.
inline constexpr size_t kMaxImportBytes = 4 * 1024 * 1024;

struct ImportProblem {
  size_t line = 0;  // 1-based
  std::string text;
};

struct ImportedNodes {
  std::vector<NodeRecord> nodes;
  std::vector<ImportProblem> problems;
};

// Fails only when the whole text is unusable (too large, or a JSON list that does not decode).
Result<ImportedNodes> parseNodeImport(std::string_view text);

}  // namespace zundra::ctl
