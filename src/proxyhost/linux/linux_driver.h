#pragma once
// The Linux interception driver. Why eBPF cgroup hooks at connect time rather than a socket
// mark plus nftables TPROXY: the connect hook answers the application itself, so a blocked
// unassigned process gets exactly ECONNREFUSED from connect() and a bypassed destination goes
// out with no hop through us; the original destination is recorded before the SYN leaves and
// found at accept with one map lookup; and nothing but our own links exists outside this
// process: no rules, routes, marks or sysctls, so a crash or kill -9 leaves the machine's
// network exactly as it was (the kernel detaches the programs with the last link).
//
// Which processes: ids given to AddProcess (assigned: relayed) and processes whose program is
// named in SetPolicy (by the scanner's naming rule), found by a /proc scan at SetPolicy and from
// the kernel's process events afterwards, so a matching program is a target before its first
// connect; a fork of a named process is named too (same program). An id given to AddProcess is
// caught from its next connect(); connections it opened before keep their path.
//
// Only IPv4 is redirected; IPv6 passes unchanged. UDP follows ZUNDRA_UDP_MODE: in proxy mode
// an assigned target's datagrams to non-bypassed destinations go to the relay (connected and
// unconnected sockets alike) and its replies come back from the original peer; in direct mode
// (the default) UDP is not diverted. An unassigned target cannot send UDP (but to bypassed
// destinations) while unassigned traffic is blocked.

#include <memory>

#include "proxyhost/interception_events.h"
#include "proxyhost/netfilter_driver.h"

namespace zundra {

std::unique_ptr<NetFilterDriver> newLinuxNetFilterDriver(InterceptionEvents& events);

}  // namespace zundra
