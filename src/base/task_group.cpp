/*
 * Runs each action on its own thread and tracks it in tasks_ until joined. A finishing task marks
 * itself ended and lowers running_ under mu_; spawn, wait and waitFor later join such threads.
 * Stopping is cooperative, so an action that ignores its token holds up the destructor.
 */
#include "base/task_group.h"

#include <utility>

#include "base/failure.h"

namespace zundra {

TaskGroup::TaskGroup(FailureReport onFailure, size_t maxRunning)
    : onFailure_(std::move(onFailure)), maxRunning_(maxRunning) {}

TaskGroup::~TaskGroup() {
  requestStop();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
  for (Task& task : tasks_) task.thread.join();
}

Status TaskGroup::spawn(Action action) {
  std::unique_lock lock(mu_);
  joinEndedLocked();
  if (running_ >= maxRunning_) return Error("too many tasks", ErrorKind::Refused);
  auto task = tasks_.emplace(tasks_.end());
  ++running_;
  try {
    // The new thread may finish before this assignment does, but it needs mu_, held here, to mark
    // itself ended, so no one joins a thread not yet stored.
    task->thread = std::thread([this, task, action = std::move(action), stop = stop_.get_token()]() mutable {
      try {
        action(stop);
      } catch (...) {
        if (onFailure_) onFailure_(currentFailureText());
      }
      // What the action holds goes before the task counts as ended, so the owner's wait
      // also covers it.
      action = nullptr;
      std::lock_guard ending(mu_);
      task->ended = true;
      --running_;
      cv_.notify_all();
    });
  } catch (...) {
    // No thread was started, so the slot and the count are taken back.
    tasks_.erase(task);
    --running_;
    return Error(currentFailureText());
  }
  return okStatus();
}

std::stop_token TaskGroup::token() const {
  std::lock_guard lock(mu_);
  return stop_.get_token();
}

void TaskGroup::requestStop() {
  std::lock_guard lock(mu_);
  stop_.request_stop();
}

void TaskGroup::renewToken() {
  std::lock_guard lock(mu_);
  // Tasks already running keep the old token; later stop requests reach only tasks spawned from
  // here on.
  stop_ = std::stop_source();
}

bool TaskGroup::waitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const bool allEnded = cv_.wait_for(lock, limit, [&] { return running_ == 0; });
  joinEndedLocked();
  return allEnded;
}

void TaskGroup::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
  joinEndedLocked();
}

size_t TaskGroup::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void TaskGroup::joinEndedLocked() {
  // An ended task only has to leave its lambda; the join is immediate, and the thread no
  // longer needs mu_.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->ended) {
      ++it;
      continue;
    }
    it->thread.join();
    it = tasks_.erase(it);
  }
}

}  // namespace zundra
