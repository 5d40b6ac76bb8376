/*
 * Moves the process into its own network namespace on the first call and stores the outcome, so
 * later calls return the same text without a second unshare.
 */
#include "support/private_network.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zundra::testing {

std::string enterPrivateNetwork() {
  static std::string outcome = [] {
    if (::unshare(CLONE_NEWNET) != 0) {
      return std::string("cannot make a private network namespace (needs root): ") + std::strerror(errno);
    }
    // A new namespace starts with its loopback down, and nothing connects until it is up.
    std::string cmd = std::string("ip link set lo up && ip addr add ") + kPrivateTargetIP + "/32 dev lo";
    if (std::system(cmd.c_str()) != 0) return std::string("cannot set up loopback in the private namespace");
    return std::string();
  }();
  return outcome;
}

}  // namespace zundra::testing
