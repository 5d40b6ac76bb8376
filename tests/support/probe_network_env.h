#pragma once
// A test program whose node tests need the probes' private namespace registers this
// environment: it enters the namespace (with 1.1.1.1 on its loopback) before any test or
// thread starts, and keeps why it could not for the tests to fail with.

#include <gtest/gtest.h>

#include <string>

#include "support/probe_targets.h"

namespace zundra::testing {

class ProbeNetworkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { problem() = ProbeTargets::enter(); }
  // "" once the program runs inside the namespace.
  static std::string& problem() {
    static std::string why;
    return why;
  }
};

}  // namespace zundra::testing
