#pragma once
// The one-line progress indicator of a long command on a terminal:
//   [#########...........]  12/30  0:04  2 failed

#include <chrono>
#include <cstddef>
#include <string>

namespace zundra::ctl {

struct Progress {
  size_t done = 0;
  size_t total = 0;
  std::chrono::milliseconds elapsed{0};
  size_t failures = 0;
};

// The line without line end, at most `width` terminal cells wide (the bar shrinks first and
// goes when there is no room for it).
std::string renderProgress(const Progress& progress, size_t width);

}  // namespace zundra::ctl
