/*
 * Checks a queue that passes service controls from a pusher to a consumer. A status report goes to
 * the sink and is also remembered, and each later push attaches the remembered status to its
 * request.
 */
#include "platform/queued_service_channel.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace zundra::platform {
namespace {

using namespace std::chrono_literals;

TEST(QueuedServiceChannelTest, RequestsCarryTheLastReportedStatusAndReportsReachTheSink) {
  std::vector<ServiceStatus> sunk;
  QueuedServiceChannel channel([&](const ServiceStatus& s) { sunk.push_back(s); });

  // The status is taken when a control is pushed, not when it is fetched. Both requests are
  // fetched after the report, yet the first still carries the initial StartPending.
  channel.push(ServiceControl::Interrogate);
  const ServiceStatus running{ServiceState::Running, kAcceptStop | kAcceptShutdown, 0, 0};
  channel.report(running);
  channel.push(ServiceControl::Stop);

  auto first = channel.nextRequest();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->control, ServiceControl::Interrogate);
  EXPECT_EQ(first->currentStatus.state, ServiceState::StartPending) << "nothing reported before it";
  auto second = channel.nextRequest();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->control, ServiceControl::Stop);
  EXPECT_EQ(second->currentStatus, running);
  EXPECT_EQ(sunk, std::vector<ServiceStatus>{running});
}

TEST(QueuedServiceChannelTest, NextRequestWaitsForAPush) {
  // A null sink is accepted here, as this test reports no status.
  QueuedServiceChannel channel(nullptr);
  auto waiting = std::async(std::launch::async, [&] { return channel.nextRequest(); });
  // The timeout proves that the call blocks on an empty queue. The push must come before get(), or
  // both sides would wait forever.
  ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  channel.push(ServiceControl::ParamChange);
  auto request = waiting.get();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->control, ServiceControl::ParamChange);
}

}  // namespace
}  // namespace zundra::platform
