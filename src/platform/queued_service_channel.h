#pragma once
// A ServiceChannel whose requests arrive from the platform's control handler (a signal watcher
// here, the control manager's handler on Windows) and whose reports go to the platform's sink.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/service_host.h"

namespace zundra::platform {

class QueuedServiceChannel final : public ServiceChannel {
 public:
  using ReportSink = std::function<void(const ServiceStatus&)>;
  explicit QueuedServiceChannel(ReportSink sink) : sink_(std::move(sink)) {}

  // Queues a request carrying the status last reported.
  void push(ServiceControl control);

  std::optional<ServiceChangeRequest> nextRequest() override;
  void report(const ServiceStatus& status) override;

 private:
  ReportSink sink_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServiceChangeRequest> requests_;
  ServiceStatus current_{ServiceState::StartPending, 0, 0, 0};
};

}  // namespace zundra::platform
