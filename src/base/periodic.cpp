#include "base/periodic.h"

#include "base/sync.h"

namespace zundra {

void runEvery(std::stop_token stop, std::chrono::nanoseconds period, const std::function<void()>& pass) {
  using Clock = std::chrono::steady_clock;
  if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::nanoseconds(1);
  Clock::time_point next = Clock::now() + period;
  for (;;) {
    const auto wait = next - Clock::now();
    if (wait > Clock::duration::zero() && !sleepFor(stop, wait)) return;
    if (stop.stop_requested()) return;
    pass();
    next += period;
    // Beats passed during the pass: the latest one waits (it fires at once), the others drop.
    const auto now = Clock::now();
    if (next < now) next += ((now - next) / period) * period;
  }
}

}  // namespace zundra
