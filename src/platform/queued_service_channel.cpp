/*
 * One mutex guards both the queue and the last status, so each request is paired with a complete
 * status, and the condition variable wakes the thread waiting in nextRequest.
 */
#include "platform/queued_service_channel.h"

namespace zundra::platform {

void QueuedServiceChannel::push(ServiceControl control) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(ServiceChangeRequest{control, current_});
  }
  cv_.notify_one();
}

std::optional<ServiceChangeRequest> QueuedServiceChannel::nextRequest() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !requests_.empty(); });
  ServiceChangeRequest request = requests_.front();
  requests_.pop_front();
  return request;
}

void QueuedServiceChannel::report(const ServiceStatus& status) {
  {
    std::lock_guard lock(mu_);
    current_ = status;
  }
  // Called with the lock released, so a slow sink does not hold up push or nextRequest.
  if (sink_) sink_(status);
}

}  // namespace zundra::platform
