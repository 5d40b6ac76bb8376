#pragma once
// The road from the process scanner to the change handling: a bounded queue the scanner fills
// and one consumer that hands each change, in the scanner's order, to the handler under the
// runtime's operation gate.

#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/bounded_queue.h"
#include "platform/process_snapshot.h"
#include "service/file_logger.h"

namespace zundra {

// Capacity of the queue from the process scanner to the change consumer.
inline constexpr size_t kProcessChangeQueueCapacity = 4096;

// What a started or stopped target process means for the assignments.
class ProcessChangeHandler {
 public:
  virtual ~ProcessChangeHandler() = default;
  // Called under the operation gate, one change at a time.
  virtual void handleStarted(std::stop_token stop, const ProcessSnapshot& process) = 0;
  virtual void handleStopped(std::stop_token stop, const ProcessSnapshot& process) = 0;
};

class ProcessChangeFeed {
 public:
  ProcessChangeFeed(std::shared_ptr<FileLogger> logger, std::mutex& operationGate,
                    size_t capacity = kProcessChangeQueueCapacity);

  // Set before the consumer runs. Without a handler the consumer still drains the queue, so
  // the scanner never stalls on a full queue.
  void setHandler(std::shared_ptr<ProcessChangeHandler> handler);

  // The scanner's change callback: waits for room; drops the change (false) once `stop` fires.
  bool enqueueChange(ProcessChange change, std::stop_token stop);
  // The consumer: until `stop` fires; changes still queued then stay for the next run.
  void processChangesLoop(std::stop_token stop);
  // One change under the operation gate; an unexpected failure is logged and dropped.
  void dispatchChange(std::stop_token stop, const ProcessChange& change);

  size_t queued() const { return processChanges.size(); }

 private:
  std::shared_ptr<FileLogger> logger;
  std::mutex& operationGate;
  std::shared_ptr<ProcessChangeHandler> handler_;
  BoundedQueue<ProcessChange> processChanges;
};

}  // namespace zundra
