/*
 * Moves process changes from the thread that finds them to the one that acts on them:
 * enqueueChange fills a bounded queue and processChangesLoop empties it through dispatchChange.
 */
#include "service/process_changes.h"

#include <utility>

#include "base/failure.h"
#include "base/go_format.h"

namespace zundra {

ProcessChangeFeed::ProcessChangeFeed(std::shared_ptr<FileLogger> logger_, std::mutex& operationGate_, size_t capacity)
    : logger(std::move(logger_)), operationGate(operationGate_), processChanges(capacity) {}

void ProcessChangeFeed::setHandler(std::shared_ptr<ProcessChangeHandler> handler) { handler_ = std::move(handler); }

bool ProcessChangeFeed::enqueueChange(ProcessChange change, std::stop_token stop) {
  return processChanges.push(std::move(change), stop);
}

void ProcessChangeFeed::processChangesLoop(std::stop_token stop) {
  while (auto change = processChanges.pop(stop)) {
    dispatchChange(stop, *change);
  }
}

void ProcessChangeFeed::dispatchChange(std::stop_token stop, const ProcessChange& change) {
  try {
    // Taken inside the try block, so unwinding releases the gate before the failure is logged.
    std::lock_guard gate(operationGate);
    if (!handler_) return;
    if (change.started) {
      handler_->handleStarted(stop, change.process);
    } else {
      handler_->handleStopped(stop, change.process);
    }
  } catch (...) {
    // The failure ends here; otherwise one bad change would end the consumer loop.
    logger->Warn(goFormat("处理进程变化失败: %v", currentFailureText()));
  }
}

}  // namespace zundra
