#pragma once
// A private network namespace for tests whose destinations must be neither loopback nor private
// (the relay lets those pass directly): loopback up and the documentation address 198.51.100.1
// on it, so such a destination is still this machine. The machine's own network is untouched.
// Linux-only test support.

#include <string>

namespace zundra::testing {

inline constexpr const char* kPrivateTargetIP = "198.51.100.1";

// Moves this process into a fresh network namespace. Threads and children started afterwards
// share it, so call it before any thread is started (a gtest environment's SetUp). Returns ""
// or why it could not (it needs root).
std::string enterPrivateNetwork();

}  // namespace zundra::testing
