// The rules the Linux interception shares with the rest of the proxy host: the in-kernel
// bypass test against the engine's, the name form policy and process names meet in, and where
// the cgroup v2 root is mounted.
#include <gtest/gtest.h>

#include <array>

#include "proxyhost/linux/bpf/bypass.h"
#include "proxyhost/linux/cgroup_root.h"
#include "proxyhost/linux/target_names.h"
#include "proxyhost/bypass_targets.h"

namespace zundra {
namespace {

// Every range of the bypass list is a /16 or wider except 0.0.0.0 itself, so all first and
// second bytes with a few tails and ports cover every boundary.
TEST(LinuxInterceptionRules, TheKernelBypassesExactlyWhatTheEngineBypasses) {
  int disagreements = 0;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (std::array<int, 2> tail : {std::array<int, 2>{0, 0}, {0, 1}, {255, 255}, {1, 0}}) {
        for (int port : {0, 53, 80, 443, 5353, 65535}) {
          const std::array<uint8_t, 4> ip{static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                                           static_cast<uint8_t>(tail[0]), static_cast<uint8_t>(tail[1])};
          const uint32_t hostOrder = (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(tail[0]) << 8) | uint32_t(tail[1]);
          bool engine = shouldBypassTarget(ip, port);
          bool kernel = zundra_bypass_v4(hostOrder, static_cast<uint16_t>(port)) != 0;
          if (engine != kernel && ++disagreements <= 5) {
            ADD_FAILURE() << a << "." << b << "." << tail[0] << "." << tail[1] << ":" << port << " engine=" << engine
                          << " kernel=" << kernel;
          }
        }
      }
    }
  }
  EXPECT_EQ(disagreements, 0);
}

TEST(LinuxInterceptionRules, PolicyNamesAndProcessNamesMeetInOneForm) {
  struct Case {
    const char* name;
    const char* key;
  };
  for (const Case& c : {
           Case{"qemu-system-x86_64", "qemu-system-x86_64.exe"},
           Case{"qemu-system-x86_64.exe", "qemu-system-x86_64.exe"},
           Case{"  MuMuVMMHeadless.EXE ", "mumuvmmheadless.exe"},
           Case{"C:\\Program Files\\Nox\\NoxVMHandle.exe", "noxvmhandle.exe"},
           Case{"/opt/emu/bin/HD-Player", "hd-player.exe"},
           Case{"", ""},
           Case{"  ", ""},
           Case{"dir/", ""},
       }) {
    EXPECT_EQ(targetNameKey(c.name), c.key) << c.name;
  }
}

TEST(LinuxInterceptionRules, TheCgroupV2RootIsFoundInMountinfo) {
  struct Case {
    const char* mountinfo;
    const char* mount;
  };
  for (const Case& c : {
           // hybrid: v1 controllers beside the unified hierarchy
           Case{"25 1 0:22 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
                "26 25 0:23 / /sys/fs/cgroup/unified rw,nosuid shared:5 - cgroup2 cgroup2 rw\n"
                "27 25 0:24 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
                "/sys/fs/cgroup/unified"},
           Case{"30 1 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw\n",
                "/sys/fs/cgroup"},
           // a mount of a subtree (a container's view) is not the root
           Case{"30 1 0:26 /system.slice /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", ""},
           Case{"31 1 0:27 / /mnt/my\\040cgroups rw - cgroup2 none rw\n", "/mnt/my cgroups"},
           Case{"27 25 0:24 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n", ""},
           Case{"garbage\n\n- cgroup2\n", ""},
           Case{"", ""},
       }) {
    EXPECT_EQ(cgroup2MountPoint(c.mountinfo), c.mount) << c.mountinfo;
  }
}

}  // namespace
}  // namespace zundra
