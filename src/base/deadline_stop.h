#pragma once
// A stop token bounded by a time limit as well as by its parent.

#include <chrono>
#include <stop_token>
#include <thread>

#include "base/sync.h"

namespace zundra {

// A stop source that fires when its parent token fires or once `limit` has passed.
class DeadlineStopSource {
 public:
  DeadlineStopSource(std::stop_token parent, std::chrono::milliseconds limit)
      : linked_(parent), timer_([this, limit](std::stop_token own) {
          if (sleepFor(own, limit)) linked_.requestStop();
        }) {}
  std::stop_token token() const { return linked_.token(); }

 private:
  LinkedStopSource linked_;
  std::jthread timer_;  // stopped and joined first on destruction
};

}  // namespace zundra
