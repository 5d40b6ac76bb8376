// The single-instance lock: taken once per pipe directory, given back by Release or by the
// holder's end.

#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <fstream>

#include "contracts/service_protocol.h"
#include "support/temp_dir.h"

namespace zundra::platform {
namespace {

TEST(SingleInstanceTest, OneHolderAtATimeUntilReleased) {
  testing::TempDir pipes;
  testing::ScopedEnv pipeEnv;
  pipeEnv.set("ZUNDRA2_PIPE_DIR", pipes.str());

  auto first = AcquireSingleInstance(SingletonName);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(first->held());

  auto second = AcquireSingleInstance(SingletonName);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), anotherInstanceRunning());
  EXPECT_TRUE(isAnotherInstanceRunning(second.error()));
  EXPECT_EQ(second.error().text(), "已有另一个实例正在运行");

  // Another name is another lock.
  EXPECT_TRUE(AcquireSingleInstance("ZUNDRA2.Other").ok());

  first->Release();
  first->Release();
  EXPECT_FALSE(first->held());
  auto third = AcquireSingleInstance(SingletonName);
  EXPECT_TRUE(third.ok());
  SingleInstance none;
  none.Release();
}

TEST(SingleInstanceTest, AnUnusableDirectoryIsAnOrdinaryFailure) {
  testing::TempDir pipes;
  // A regular file where the directory should be: the lock file cannot be created.
  const std::string notADirectory = pipes.file("file");
  { std::ofstream(notADirectory) << "x"; }
  testing::ScopedEnv pipeEnv;
  pipeEnv.set("ZUNDRA2_PIPE_DIR", notADirectory);
  auto taken = AcquireSingleInstance(SingletonName);
  ASSERT_FALSE(taken.ok());
  EXPECT_FALSE(isAnotherInstanceRunning(taken.error()));
  EXPECT_NE(taken.error().text().find(SingletonName), std::string::npos) << taken.error().text();
}

}  // namespace
}  // namespace zundra::platform
