// The runtime opens and loads the node store when it is made and closes it with itself.
#include <gtest/gtest.h>

#include "service/node_store.h"
#include "service/service_runtime.h"
#include "support/temp_dir.h"

namespace zundra {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

class RuntimeStoreTest : public ::testing::Test {
 protected:
  RuntimeStoreTest() {
    // The machine key lives inside the temporary directory, so a test never touches a real key.
    // Both variables must be set before a store or runtime is made, since these take their paths
    // from them.
    env.set("ZUNDRA2_DATA_DIR", data.str()).set("ZUNDRA2_MACHINE_KEY", data.file("machine.key"));
  }
  TempDir data;
  ScopedEnv env;
};

TEST_F(RuntimeStoreTest, StartsFromWhatWasStored) {
  NodeRecord n;
  n.id = "4";
  n.enabled = true;
  n.host = "127.0.0.1";
  n.port = 1080;
  n.password = "pw";
  ProfileSettings s;
  s.mode = ProxyMode::ModeSimulatorNumber;
  s.windowsPerNode = 3;
  s.isActive = true;
  {
    // A separate store writes the data and is closed before the runtime opens the same directory,
    // so the runtime can only know these values from disk.
    auto store = NewNodeStore(std::make_shared<FileLogger>());
    ASSERT_TRUE(store.ok()) << store.error().text();
    ASSERT_TRUE((*store)->SaveNodes({n}).ok());
    ASSERT_TRUE((*store)->SaveSettings(s).ok());
    ASSERT_TRUE((*store)->Close().ok());
  }
  auto made = NewServiceRuntime();
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto& rt = **made;
  // The comparison includes the password, so it also shows that the stored form was opened again
  // with the same key file.
  EXPECT_EQ(rt.configuration().getNodes(), std::vector<NodeRecord>{n});
  EXPECT_EQ(rt.configuration().getSettings(), s) << "stored settings were already valid";
  EXPECT_TRUE(rt.proxyHost().getHealth().serviceHealthy);
  // The runtime object outlives Close because made still owns it, which is why its store can be
  // asked afterwards.
  rt.Close();
  EXPECT_FALSE(rt.store().SaveNodes({}).ok()) << "Close closes the store";
}

TEST_F(RuntimeStoreTest, HealthSaysWhenStoredPasswordsCannotBeOpened) {
#ifdef _WIN32
  GTEST_SKIP() << "the system's data protection has no secret file to move; the store's own test "
                  "covers forms it refuses";
#endif
  NodeRecord n;
  n.id = "1";
  n.host = "127.0.0.1";
  n.port = 1080;
  n.password = "secret";
  {
    auto store = NewNodeStore(std::make_shared<FileLogger>());
    ASSERT_TRUE(store.ok()) << store.error().text();
    ASSERT_TRUE((*store)->SaveNodes({n}).ok());
    ASSERT_TRUE((*store)->Close().ok());
  }
  // The new path has no key file, so the key that protected the password is out of reach while the
  // database stays as it was.
  env.set("ZUNDRA2_MACHINE_KEY", data.file("moved-away.key"));
  auto made = NewServiceRuntime();
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto& rt = **made;
  // The node still loads, with an empty password in place of the unreadable one.
  EXPECT_EQ(rt.configuration().getNodes().at(0).password, "");
  // The note about unreadable passwords is added behind whatever message is set, with the number
  // of affected nodes, here 1.
  rt.proxyHost().setHealth(true, true, "服务和代理核心运行正常。");
  EXPECT_EQ(rt.proxyHost().getHealth().message,
            "服务和代理核心运行正常。 1 个节点的密码无法用本机密钥解密，已保留原密文；请恢复原机器密钥或重新填写密码。");
  rt.Close();
}

TEST_F(RuntimeStoreTest, DamagedDatabaseStillStartsWithDefaults) {
  // 4096 bytes of 'x' are no database, yet the runtime has to come up with no nodes and default
  // settings.
  testing::writeFile(data.file("zundra.db"), std::string(4096, 'x'));
  auto made = NewServiceRuntime();
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_TRUE((*made)->configuration().getNodes().empty());
  EXPECT_EQ((*made)->configuration().getSettings(), DefaultProfileSettings());
  (*made)->Close();
}

TEST_F(RuntimeStoreTest, StoreThatCannotOpenFailsTheRuntime) {
  testing::writeFile(data.file("blocker"), "x");
  // A directory cannot be made below a regular file, so here the store has nowhere to live. Unlike
  // damaged content, this is an error for the caller.
  env.set("ZUNDRA2_DATA_DIR", data.file("blocker") + "/data");
  auto made = NewServiceRuntime();
  EXPECT_FALSE(made.ok());
}

}  // namespace
}  // namespace zundra
