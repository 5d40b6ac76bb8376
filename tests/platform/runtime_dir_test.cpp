// The pipe directory is trusted only when no other user can write into it.
#include "platform/runtime_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/pipe.h"
#include "platform/single_instance.h"
#include "support/temp_dir.h"

namespace zundra::platform {
namespace {

namespace fs = std::filesystem;

// Must differ from the user running the test, which is root; the number also appears in the
// expected refusal text.
constexpr uid_t kOtherUser = 65534;

struct Case {
  const char* name;
  // Prepares `dir` (which does not exist yet) inside `base`.
  std::function<void(const std::string& dir, const std::string& base)> make;
  std::string reason;  // empty: accepted
};

void ownDirectory(const std::string& dir, mode_t mode) {
  // The mode given to mkdir is reduced by the umask, so 0777 could become 0755 and the case would
  // test nothing. chmod sets it exactly.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
}

const Case kCases[] = {
    {"own, 0755", [](const std::string& d, const std::string&) { ownDirectory(d, 0755); }, ""},
    {"own, 0700", [](const std::string& d, const std::string&) { ownDirectory(d, 0700); }, ""},
    {"missing: made 0700", [](const std::string&, const std::string&) {}, ""},
    {"another user's",
     [](const std::string& d, const std::string&) {
       // The mode is one that passes for an own directory, so ownership is the only ground for
       // refusal.
       ownDirectory(d, 0755);
       ASSERT_EQ(::chown(d.c_str(), kOtherUser, kOtherUser), 0);
     },
     "它属于用户 65534，而本程序以用户 0 运行"},
    {"symbolic link to an own directory",
     [](const std::string& d, const std::string& base) {
       // The link's target would be accepted by itself, which shows that the link is what gets
       // refused.
       ownDirectory(base + "/real", 0700);
       ASSERT_EQ(::symlink((base + "/real").c_str(), d.c_str()), 0);
     },
     "它是符号链接"},
    {"writable by everyone", [](const std::string& d, const std::string&) { ownDirectory(d, 0777); },
     "同组或其他用户可以写入（权限 0777）"},
    {"writable by the group", [](const std::string& d, const std::string&) { ownDirectory(d, 0770); },
     "同组或其他用户可以写入（权限 0770）"},
    {"sticky and writable by everyone", [](const std::string& d, const std::string&) { ownDirectory(d, 01777); },
     "同组或其他用户可以写入（权限 1777）"},
};

class PipeDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Besides chown needing root, the expected text names user 0 as the running user, so the table
    // fits no other account.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  }
  testing::TempDir base_;
  testing::ScopedEnv env_;
};

TEST_F(PipeDirectoryTest, OnlyADirectoryNoOtherUserCanWriteIsUsed) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Subtracting the array start gives the row's index and works only because c is a reference
    // into kCases. The names pipes-0, pipes-1 and so on give each row a path that does not exist
    // yet.
    const std::string dir = base_.file(std::string("pipes-") + std::to_string(&c - kCases));
    c.make(dir, base_.str());
    env_.set("ZUNDRA2_PIPE_DIR", dir);

    auto located = PipeDirectory();
    auto path = PipePath("svc");
    if (c.reason.empty()) {
      ASSERT_TRUE(located.ok()) << located.error().text();
      EXPECT_EQ(*located, dir);
      ASSERT_TRUE(path.ok());
      EXPECT_EQ(*path, dir + "/svc");
      struct stat st{};
      // Checked after PipeDirectory has run, so for the "missing" row this sees the directory that
      // the call created.
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // 022 covers the write bits of group and others: 0755 & 022 is 0 and passes, while 0770 &
      // 022 is 020 and is refused.
      EXPECT_EQ(st.st_mode & 022, 0u);
      auto server = CreateServicePipe("svc");
      ASSERT_TRUE(server.ok()) << server.error().text();
      EXPECT_TRUE(ConnectPipe("svc").ok());
      EXPECT_TRUE(AcquireSingleInstance("lock").ok());
      continue;
    }
    const std::string refusal = "管道目录 " + dir + " 不可用: " + c.reason;
    ASSERT_FALSE(located.ok());
    EXPECT_EQ(located.error().text(), refusal);
    EXPECT_TRUE(located.error().is(ErrorKind::Refused));
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().text(), refusal);
    // Every user of the directory refuses it with the same words, and leaves nothing in it.
    const Error failures[] = {CreateServicePipe("svc").error(), HoldServicePipe("svc").error(),
                              CreateControlPipe("ctl").error(), ConnectPipe("svc").error(),
                              ConnectControlPipe("ctl").error(), AcquireSingleInstance("lock").error()};
    // A search is used instead of equality because callers may put their own text in front of the
    // refusal.
    for (const Error& e : failures) EXPECT_NE(e.text().find(refusal), std::string::npos) << e.text();
    std::error_code ec;
    // is_empty returns false when it fails, so ec is accepted too: a directory that cannot be
    // examined is not counted as one with leftovers.
    EXPECT_TRUE(fs::is_empty(fs::path(dir), ec) || ec) << "something was made in the refused directory";
  }
}

}  // namespace
}  // namespace zundra::platform
