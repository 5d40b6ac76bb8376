// The single-instance lock: taken once per pipe directory, given back by Release or by the
// holder's end.

#include "platform/single_instance.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif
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

TEST(SingleInstanceTest, AnUnusableLockIsAnOrdinaryFailure) {
  testing::TempDir pipes;
  testing::ScopedEnv pipeEnv;
#ifdef _WIN32
  // Another kind of object holds the name in the session: the mutex cannot be created.
  pipeEnv.set("ZUNDRA2_PIPE_DIR", pipes.str());
  const std::string name = std::string(SingletonName) + ".taken-by-an-event";
  HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, ("Local\\" + name).c_str());
  ASSERT_NE(event, nullptr);
#else
  // A regular file where the directory should be: the lock file cannot be created.
  const std::string notADirectory = pipes.file("file");
  { std::ofstream(notADirectory) << "x"; }
  pipeEnv.set("ZUNDRA2_PIPE_DIR", notADirectory);
  const std::string name(SingletonName);
#endif
  auto taken = AcquireSingleInstance(name);
#ifdef _WIN32
  ::CloseHandle(event);
#endif
  ASSERT_FALSE(taken.ok());
  EXPECT_FALSE(isAnotherInstanceRunning(taken.error()));
  EXPECT_NE(taken.error().text().find(name), std::string::npos) << taken.error().text();
}

}  // namespace
}  // namespace zundra::platform
