#pragma once
// TaskGroup: threads that belong to one owner. Each task runs on the group's stop token, a
// failure escaping it is caught and reported, and every thread is joined: ended ones whenever a
// new task starts or the owner waits, the rest when the group is destroyed (after its token has
// fired). Nothing is ever detached, so no task outlives the objects it was given.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"

namespace zundra {

class TaskGroup {
 public:
  using Action = std::function<void(std::stop_token)>;
  // Receives the text of a failure that escaped a task.
  using FailureReport = std::function<void(const std::string& failure)>;

  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  explicit TaskGroup(FailureReport onFailure, size_t maxRunning = kUnbounded);
  // Fires the token and joins every thread.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `action` with the group's current token. Fails (kind Refused) when `maxRunning`
  // tasks already run, or with the system's text when no thread could be made; the action then
  // never runs.
  Status spawn(Action action);

  std::stop_token token() const;
  void requestStop();
  // A fresh token for the tasks started from now on; tasks already running keep theirs.
  void renewToken();

  // True when no task runs any more; gives up after `limit`. Joins the threads that ended.
  bool waitFor(std::chrono::milliseconds limit);
  void wait();
  size_t running() const;

 private:
  struct Task {
    std::thread thread;
    bool ended = false;
  };
  void joinEndedLocked();

  const FailureReport onFailure_;
  const size_t maxRunning_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
  size_t running_ = 0;
  std::stop_source stop_;
};

}  // namespace zundra
