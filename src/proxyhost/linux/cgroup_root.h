#pragma once
// Where the interception programs attach: the cgroup v2 root, so every process of the machine
// is seen, or the cgroup named by ZUNDRA_CGROUP (tests attach to a cgroup of their own).

#include <string>
#include <string_view>

#include "base/error.h"

namespace zundra {

inline constexpr const char* kCgroupVariable = "ZUNDRA_CGROUP";

// The mount point of the cgroup v2 hierarchy's root in a /proc/self/mountinfo text; "" when
// there is none (a hybrid layout mounts it beside the v1 controllers, e.g. at
// /sys/fs/cgroup/unified).
std::string cgroup2MountPoint(std::string_view mountinfo);

// ZUNDRA_CGROUP when set, else the v2 root of this process's mounts.
Result<std::string> interceptionCgroup();

}  // namespace zundra
