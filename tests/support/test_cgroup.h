#pragma once
// A cgroup v2 of the test's own, holding this test process (and so every child it starts), for
// interception tests: programs attach to it and to nothing else. Removed at the end, with this
// process moved back to the cgroup it came from. Linux-only test support; needs root.

#include <cstdint>
#include <string>
#include <vector>

namespace zundra::testing {

class TestCgroup {
 public:
  TestCgroup() = default;
  ~TestCgroup();
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;

  // Makes the cgroup and moves this process into it; "" or why it could not.
  std::string enter();
  const std::string& path() const { return path_; }
  // Programs attached to the cgroup for the connect hook (-1 when it cannot be asked).
  int attachedConnectPrograms() const;
  // The ids of those programs (empty when none or when it cannot be asked).
  std::vector<uint32_t> attachedConnectProgramIds() const;

 private:
  std::string path_;
  std::string previous_;  // the cgroup.procs this process came from
};

}  // namespace zundra::testing
