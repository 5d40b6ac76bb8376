// The runtime starting its proxy host: stored settings decide whether it starts, the first
// policy follows, and every outcome shows in the health record and the log.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "service/node_store.h"
#include "service/service_runtime.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"

namespace zundra {
namespace {

class RuntimeProxyHostTest : public ::testing::Test {
 protected:
  RuntimeProxyHostTest() {
    env_.set("ZUNDRA2_PIPE_DIR", pipes_.str())
        .set("ZUNDRA_NO_IPV6_TOGGLE", "1")
        .set("ZUNDRA2_PROXY_HOST", ZUNDRA_FAKE_PROXY_HOST);
  }

  void storeSettings(bool active) {
    ProfileSettings settings;
    settings.mode = ProxyMode::ModeCustomProcesses;
    settings.windowsPerNode = 1;
    settings.customProcessNames = {"Game.exe", "Other.exe"};
    settings.blockLocalIp = true;
    settings.isActive = active;
    auto store = NewNodeStore(std::make_shared<FileLogger>());
    ASSERT_TRUE(store.ok()) << store.error().text();
    ASSERT_TRUE((*store)->SaveSettings(settings).ok());
    ASSERT_TRUE((*store)->Close().ok());
  }

  testing::TempDir pipes_;
  testing::ScopedEnv env_;
};

TEST_F(RuntimeProxyHostTest, StartBringsUpTheProxyHostWhenActiveAndNeverFailsBecauseOfIt) {
  struct Case {
    const char* name;
    bool active;
    std::optional<std::string> mode;  // nothing: the program is missing
    bool hostHealthy;
    std::string message;
    std::string logged;
  };
  const Case cases[] = {
      {"active", true, "normal", true, "服务和代理核心运行正常。", "[INFO] 代理宿主已启动，PID="},
      {"active, program missing", true, std::nullopt, false, "代理核心未就绪，目标进程将保持阻断或暂停。",
       "[WARN] 代理宿主暂时不可用，服务将继续监听并自动恢复。\n找不到代理宿主: "},
      {"active, policy refused", true, "policy-fails", false, "代理核心未就绪，目标进程将保持阻断或暂停。",
       "[WARN] 初始策略同步失败，服务将自动恢复。\n策略同步失败\n"},
      {"inactive", false, "normal", false, "等待 Quendari 启动监听。",
       "[INFO] 激活状态为关闭，服务待命，等待界面激活后拉起代理宿主。\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;  // a fresh store and log per case
    testing::ScopedEnv env;
    env.set("ZUNDRA2_DATA_DIR", data.str());
    if (c.mode) {
      env.set("FAKE_PROXY_HOST_MODE", *c.mode);
    } else {
      env.set("ZUNDRA2_PROXY_HOST", data.file("missing-host"));
    }
    storeSettings(c.active);

    auto created = NewServiceRuntime();
    ASSERT_TRUE(created.ok()) << created.error().text();
    std::shared_ptr<ServiceRuntime> runtime = *created;
    ASSERT_TRUE(runtime->Start(std::stop_token()).ok());
    const HealthSnapshot health = runtime->proxyHost().getHealth();
    EXPECT_TRUE(health.serviceHealthy);
    EXPECT_EQ(health.proxyHostHealthy, c.hostHealthy);
    EXPECT_EQ(health.driverReady, c.hostHealthy);
    if (c.active && !c.hostHealthy) {
      // A failed start hands over to recovery at once, which may already have said so.
      EXPECT_TRUE(health.message == c.message || health.message == "代理核心恢复中，相关游戏已暂停。") << health.message;
    } else {
      EXPECT_EQ(health.message, c.message);
    }
    runtime->Close();

    const std::string text = testing::readServiceLog(data.str());
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    EXPECT_NE(text.find("[INFO] ZUNDRA2 服务已停止。"), std::string::npos) << text;
    // Where the start failed, recovery may be mid-attempt when Close ends the proxy host.
    if (!c.active || c.hostHealthy) {
      EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;
    }
    if (!c.active) {
      EXPECT_EQ(text.find("ProxyHost["), std::string::npos) << text;
    }
    if (c.active && c.hostHealthy) {
      // Close ends the proxy host with the handshake. Its output is drained on its own, so the
      // last request line may arrive just after Close.
      std::string all;
      for (int i = 0; i < 500; ++i) {
        all = testing::readServiceLog(data.str());
        if (all.find("\"command\":6") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_NE(all.find("\"command\":6"), std::string::npos) << all;
      // The first policy carries the effective target names and the block flag.
      EXPECT_NE(all.find("\"command\":1"), std::string::npos) << all;
      EXPECT_NE(all.find("\"targetProcessNames\":[\"Game.exe\",\"Other.exe\"]"), std::string::npos) << all;
      EXPECT_NE(all.find("\"blockLocalIp\":true"), std::string::npos) << all;
    }
  }
}

}  // namespace
}  // namespace zundra
