#pragma once
// Process forks, program starts and exits that the interception programs report for the name
// policy (from the scheduler's tracepoints, so it works in any network namespace, unlike the
// process-event connector, which speaks only in the initial one). One reading thread calls the
// handler for each event.

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/error.h"

struct ring_buffer;

namespace zundra {

struct ProcessEvent {
  enum class Kind { Fork, Exec, Exit };
  Kind kind = Kind::Exec;
  uint32_t pid = 0;     // the process (the child for Fork)
  uint32_t parent = 0;  // Fork only
};

class ProcessEventWatcher {
 public:
  using Handler = std::function<void(const ProcessEvent&)>;

  // Reads the ring buffer map `ringFd` on a thread of its own until destroyed.
  static Result<std::unique_ptr<ProcessEventWatcher>> start(int ringFd, Handler handler);
  // Stops and joins the thread.
  ~ProcessEventWatcher();
  ProcessEventWatcher(const ProcessEventWatcher&) = delete;
  ProcessEventWatcher& operator=(const ProcessEventWatcher&) = delete;

 private:
  ProcessEventWatcher(ring_buffer* ring, int wake, Handler handler);
  void run(std::stop_token stop);
  static int deliver(void* self, void* data, size_t size);

  ring_buffer* ring_;
  int wake_;  // eventfd that ends the thread's wait
  Handler handler_;
  std::jthread reader_;
};

}  // namespace zundra
