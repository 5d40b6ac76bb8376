#pragma once
// The public targets of the node probes, made private: inside this process's own network
// namespace, 1.1.1.1 sits on loopback with a small HTTP responder on TCP port 80 and a small
// DNS responder on UDP port 53 (every query gets a "no such name" answer). Nothing reaches the
// real 1.1.1.1. Linux-only test support; needs root.

#include <memory>
#include <string>

namespace zundra::testing {

inline constexpr const char* kProbeTargetIP = "1.1.1.1";

class ProbeTargets {
 public:
  // Enters the private network namespace (see private_network.h: call it before any thread is
  // started), puts 1.1.1.1 on its loopback and starts the responders, once per process.
  // Returns "" or why it could not.
  static std::string enter();
  // Requests and queries answered so far.
  static int httpRequests();
  static int dnsQueries();
};

// Makes /etc/hosts of this process (and its children) the given text, through a private mount
// namespace; the machine's file is untouched. Returns "" or why it could not.
std::string usePrivateHosts(const std::string& content);

// A TCP address that never answers a connect: a loopback listener whose accept queue is kept
// full, so further connection requests are dropped.
class SilentAddress {
 public:
  SilentAddress();
  ~SilentAddress();
  SilentAddress(const SilentAddress&) = delete;
  SilentAddress& operator=(const SilentAddress&) = delete;
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int parked_ = -1;
  int port_ = 0;
};

}  // namespace zundra::testing
