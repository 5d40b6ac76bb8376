#pragma once
// A test program whose relay tests need a private network namespace registers this
// environment: it enters the namespace before any test (or thread) starts, and keeps why it
// could not for the tests to fail with.

#include <gtest/gtest.h>

#include <string>

#include "support/private_network.h"

namespace zundra::testing {

class PrivateNetworkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { problem() = enterPrivateNetwork(); }
  // "" once the program runs inside its namespace.
  static std::string& problem() {
    static std::string why;
    return why;
  }
};

}  // namespace zundra::testing
