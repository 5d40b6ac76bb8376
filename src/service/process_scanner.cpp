#include "service/process_scanner.h"

#include <utility>

#include "base/failure.h"
#include "base/sync.h"

namespace zundra {

ProcessScanner::ProcessScanner(std::shared_ptr<FileLogger> log, std::chrono::milliseconds every,
                               ChangeCallback callback, CaptureFunction captureFn)
    : logger(std::move(log)), interval(every), onChange(std::move(callback)), capture(std::move(captureFn)) {}

void ProcessScanner::Run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now();
  while (!stop.stop_requested()) {
    scanOnce(stop);
    // A fixed cadence like a ticker; a scan that overran starts the next one at once.
    next += interval;
    auto now = Clock::now();
    if (next < now) next = now;
    if (!sleepFor(stop, next - now)) return;
  }
}

void ProcessScanner::scanOnce(std::stop_token stop) {
  Result<platform::ProcessMap> taken = Error("");
  try {
    taken = capture();
  } catch (...) {
    taken = Error(currentFailureText());
  }
  if (!taken) {
    logger->Warn("进程快照失败，下一周期重试。", taken.error());
    return;
  }
  platform::ProcessMap current = std::move(taken).value();

  // All stops before all starts, so a reused id is reported ended before its successor starts.
  for (const auto& [pid, old] : previous) {
    if (stop.stop_requested()) return;
    auto it = current.find(pid);
    if (it == current.end() || it->second.creationTimeUtcTicks != old.creationTimeUtcTicks) {
      onChange(stop, ProcessChange{false, old});
    }
  }
  for (const auto& [pid, now] : current) {
    if (stop.stop_requested()) return;
    auto it = previous.find(pid);
    if (it == previous.end() || it->second.creationTimeUtcTicks != now.creationTimeUtcTicks) {
      onChange(stop, ProcessChange{true, now});
    }
  }
  previous = std::move(current);
}

}  // namespace zundra
