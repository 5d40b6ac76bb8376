/*
 * Draws the progress line by writing the figures first and giving the bar what width remains, from
 * 5 to 30 cells.
 */
#include "ctl/progress.h"

#include <fmt/format.h>

#include "ctl/units.h"

namespace zundra::ctl {

std::string renderProgress(const Progress& progress, size_t width) {
  const size_t total = progress.total;
  // Keeps filled from exceeding bar, as bar - filled would wrap around.
  const size_t done = progress.done > total ? total : progress.done;
  const std::string figures = fmt::format("{}/{}  {}  {} failed", done, total, formatElapsed(progress.elapsed), progress.failures);
  constexpr size_t kMaxBar = 30;
  constexpr size_t kMinBar = 5;
  // "[" bar "]" and two spaces before the figures.
  if (width < figures.size() + kMinBar + 4) return figures.substr(0, width);
  size_t bar = width - figures.size() - 4;
  if (bar > kMaxBar) bar = kMaxBar;
  // With 12 of 30 done and a bar of 30, 12 cells are filled; a total of 0 shows a full bar and
  // avoids dividing by zero.
  const size_t filled = total == 0 ? bar : bar * done / total;
  return "[" + std::string(filled, '#') + std::string(bar - filled, '.') + "]  " + figures;
}

}  // namespace zundra::ctl
