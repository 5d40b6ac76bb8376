#pragma once
// The number of descriptors (sockets, files) a process may hold open at once. A relay holds two
// sockets per connection, so the usual soft limit of 1024 is reached long before the system's.

#include <cstdint>
#include <mutex>

#include "base/error.h"
#include "platform/socket_options.h"

namespace zundra::platform {

// Raises the soft limit to the hard limit; returns the limit now in force. Where the system
// sets no such limit per process, it returns 0 and changes nothing.
Result<uint64_t> RaiseOpenFileLimit();

// A descriptor held in reserve for listeners: when the process has none left, a connection
// waiting on a listener's queue cannot be accepted and would wait there unanswered. Giving the
// reserve up for a moment takes it off the queue and closes it, so its client sees the end at
// once. Safe from any thread.
class SpareDescriptor {
 public:
  enum class Outcome {
    Closed,       // one waiting connection was taken and closed
    NonePending,  // nothing waits on the listener
    Unavailable,  // no reserve could be had (or the system has no use for one)
  };
  SpareDescriptor();
  ~SpareDescriptor();
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  Outcome closeWaitingConnection(NativeSocket listener);

 private:
  std::mutex mu_;
  int64_t held_ = -1;
};

}  // namespace zundra::platform
