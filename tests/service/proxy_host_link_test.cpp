// The proxy host link without a proxy host: the health record and a policy that cannot be sent.
#include "service/proxy_host_link.h"

#include <gtest/gtest.h>

#include "service/configuration.h"
#include "service/proxy_host_supervisor.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

namespace zundra {
namespace {

// Drives a ProxyHostLink whose supervisor was created but never asked to start a proxy host. One
// test writes the health record through setHealth and reads it back under a clock it moves by
// hand; the other expects a policy sync to fail with an error instead of waiting for a host.
TEST(ProxyHostLink, HealthIsReplacedWholeWithTheClocksTime) {
  testing::TempDir data;
  auto logger = testing::loggerIn(data.str());
  Configuration config;
  UtcTime now = UtcTime::fromTicks(638'700'000'000'000'000);
  // The clock lambda captures now by reference, so assigning to now later moves the link's time.
  ProxyHostLink link(logger, ProxyHostSupervisor::Create(logger), config, [&] { return now; });

  HealthSnapshot initial = link.getHealth();
  EXPECT_TRUE(initial.serviceHealthy);
  EXPECT_FALSE(initial.proxyHostHealthy);
  EXPECT_TRUE(initial.updatedAt.isZero());

  link.setHealth(true, true, "服务和代理核心运行正常。");
  HealthSnapshot h = link.getHealth();
  EXPECT_TRUE(h.serviceHealthy && h.proxyHostHealthy && h.driverReady);
  EXPECT_EQ(h.message, "服务和代理核心运行正常。");
  EXPECT_EQ(h.updatedAt, now);

  // Ten million ticks of 100 ns are one second, enough to tell the second update's time from the
  // first.
  now = UtcTime::fromTicks(now.ticks() + 10'000'000);
  link.setHealth(false, false, "代理核心心跳中断。");
  h = link.getHealth();
  EXPECT_FALSE(h.driverReady);
  // Passing false twice leaves serviceHealthy true; the two flags do not cover it.
  EXPECT_TRUE(h.serviceHealthy);
  EXPECT_EQ(h.message, "代理核心心跳中断。");
  EXPECT_EQ(h.updatedAt, now);
}

TEST(ProxyHostLink, APolicyWithoutARunningProxyHostFails) {
  testing::TempDir data;
  auto logger = testing::loggerIn(data.str());
  Configuration config;
  ProxyHostLink link(logger, ProxyHostSupervisor::Create(logger), config, &UtcTime::now);
  Status synced = link.syncPolicy(std::stop_token());
  ASSERT_FALSE(synced.ok());
  EXPECT_EQ(synced.error().text(), "代理宿主未运行。");
}

}  // namespace
}  // namespace zundra
