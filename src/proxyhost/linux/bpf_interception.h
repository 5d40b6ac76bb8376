#pragma once
// The loaded interception programs and their maps: one object per started driver. The links
// are held by this process only (nothing is pinned), so the kernel detaches every program
// when the object is destroyed or the process dies, and traffic then flows as if we had never
// been here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "proxyhost/destination.h"
#include "proxyhost/linux/divert_source.h"

namespace zundra {

// A redirected connection as the kernel recorded it before its SYN left.
struct InterceptedConnection {
  int64_t pid = 0;
  Destination target;  // where the process meant to connect
};

class BpfInterception {
 public:
  // Records older than this are not claimed: their connection is long gone or never came.
  static constexpr int64_t kClaimAgeNanos = 15'000'000'000;

  // Loads the programs and attaches them to the cgroup directory (every process below it is
  // seen). The listener's port and the block flag start the settings; interception is live
  // when this returns. Errors are the system's own texts.
  static Result<std::unique_ptr<BpfInterception>> attach(const std::string& cgroupPath, uint16_t listenerPort,
                                                         bool blockUnassigned);
  ~BpfInterception();
  BpfInterception(const BpfInterception&) = delete;
  BpfInterception& operator=(const BpfInterception&) = delete;

  // Target flags of a process (ZUNDRA_TARGET_*); 0 removes it.
  Status setTarget(uint32_t tgid, uint32_t flags);
  Status setBlockUnassigned(bool block);
  // The target names in targetNameKey form; program starts are watched while there are any.
  Status setNames(const std::vector<std::string>& keys);
  // The ring buffer of process events (see process_events.h).
  int processEventsFd() const;
  // Removes and returns the record of the connection from 127.0.0.1:clientPort.
  std::optional<InterceptedConnection> claim(uint16_t clientPort);
  // Assigned targets' datagrams go to the relay's datagram port while `proxy` is set.
  Status setUdp(bool proxy, uint16_t datagramPort);
  // The record of a datagram that arrived from sourceIp (host order):sourcePort. Safe from any
  // thread while the object lives.
  std::optional<DivertedDatagram> findDatagram(uint32_t sourceIp, uint16_t sourcePort) const;

 private:
  struct Objects;
  explicit BpfInterception(std::unique_ptr<Objects> objects);
  Status writeSettings();

  std::unique_ptr<Objects> objects_;
};

}  // namespace zundra
