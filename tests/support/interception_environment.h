#pragma once
// A test program that runs the Linux interception driver registers this environment: before any
// test (or thread) starts, it enters a private network namespace and then a cgroup of its own,
// so the driver's programs attach to the test's processes and to nothing else. Why it could
// not is kept for the tests to fail with. Linux-only test support; needs root.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/private_network.h"
#include "support/test_cgroup.h"

namespace zundra::testing {

class InterceptionEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    problem() = enterPrivateNetwork();
    if (!problem().empty()) return;
    cgroupSlot() = std::make_unique<TestCgroup>();
    problem() = cgroupSlot()->enter();
  }
  void TearDown() override { cgroupSlot().reset(); }

  // "" once the program runs inside its namespace and cgroup.
  static std::string& problem() {
    static std::string why = "the interception environment was not set up";
    return why;
  }
  // The test's cgroup; null unless problem() is "".
  static TestCgroup* cgroup() { return cgroupSlot().get(); }

 private:
  static std::unique_ptr<TestCgroup>& cgroupSlot() {
    static std::unique_ptr<TestCgroup> slot;
    return slot;
  }
};

}  // namespace zundra::testing
