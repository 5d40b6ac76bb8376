// The IPv6 switch of the real proxy host, only ever inside a network namespace made here:
// the machine's own interfaces are never touched.
#include <gtest/gtest.h>

#include <filesystem>

#include "proxyhost_fixture.h"

namespace zundra {
namespace {

using testing::ChildProcess;
using testing::ProxyHostRun;
using testing::readFile;

// Refuses to run the proxy host unless the namespace is brand new (only "lo" in it).
constexpr const char* kScript = R"sh(
set -u
[ "$(ls /proc/sys/net/ipv6/conf | tr '\n' ' ')" = "all default lo " ] || exit 91
ip link add zv0 type veth peer name zv1 || exit 90
printf '%s\n' '{"version":1,"requestId":"a","command":6}' | "$PROXYHOST"
echo "zv0=$(cat /proc/sys/net/ipv6/conf/zv0/disable_ipv6) zv1=$(cat /proc/sys/net/ipv6/conf/zv1/disable_ipv6) lo=$(cat /proc/sys/net/ipv6/conf/lo/disable_ipv6)"
echo 0 > /proc/sys/net/ipv6/conf/zv1/disable_ipv6
printf '%s\n' '{"version":1,"requestId":"b","command":6}' | "$PROXYHOST"
echo "zv1=$(cat /proc/sys/net/ipv6/conf/zv1/disable_ipv6)"
)sh";

constexpr const char* kUnshare = "/usr/bin/unshare";

// Runs the trivial command true under unshare -n, so exit status 0 means a namespace could really
// be made. A child that did not start counts as not available, and the tests then skip instead of
// failing.
bool namespacesAvailable() {
  auto probe = ChildProcess::start(kUnshare, {"-n", "true"});
  return probe && probe->wait() == 0;
}

// The proxy host runs with its IPv6 switch live, but only inside the namespace.
std::unique_ptr<ChildProcess> startInNamespace(ProxyHostRun& run, const std::string& script) {
  // The fixture has set ZUNDRA_NO_IPV6_TOGGLE, so it has to be taken away before the child starts.
  // The binary's path goes through the environment because the program started here is unshare,
  // and the script calls "$PROXYHOST".
  run.env.unset("ZUNDRA_NO_IPV6_TOGGLE").set("PROXYHOST", PROXYHOST_BIN);
  return run.start(kUnshare, {"-n", "sh", "-c", script});
}

TEST(ProxyHostIPv6, SwitchesOffEveryInterfaceButLoopbackInsideAPrivateNamespace) {
  if (!namespacesAvailable()) GTEST_SKIP() << "no permission to create a network namespace here";
  ProxyHostRun run;
  auto child = startInNamespace(run, kScript);
  ASSERT_NE(child, nullptr);
  std::string output = child->readRest();
  // Status 91 means the namespace was not fresh, 90 that the veth pair could not be made.
  // Otherwise the script ends with the status of its last echo, so the host's own exit status is
  // not seen here.
  ASSERT_EQ(child->wait(), 0) << output << run.errors();

  std::vector<std::string> out = testing::splitLines(output);
  // Two host answers and two echo lines, in turn: the answers are out[0] and out[2], the interface
  // states out[1] and out[3].
  ASSERT_EQ(out.size(), 4u) << output << run.errors();
  EXPECT_EQ(out[1], "zv0=1 zv1=1 lo=0");
  // Between the two runs the script writes 0 to zv1's disable_ipv6. The second run finds the
  // marker left by the first and does not look at the interfaces, so the 0 stays.
  EXPECT_EQ(out[3], "zv1=0") << "a fresh marker skips the step on the next start";

  std::string err = run.errors();
  // Both host runs write to the one error file of the shell that started them, so messages of the
  // first and second run are found together.
  EXPECT_NE(err.find("[ZUNDRA] 已关闭 2 块网卡的 IPv6：zv0,zv1。\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[ZUNDRA] 已记录 zv0,zv1 的 IPv6 关闭标记，24 小时内启动可跳过检测。\n"), std::string::npos);
  EXPECT_NE(err.find("[ZUNDRA] 全机 IPv6 此前已确认关闭（标记未过期，网卡：zv0,zv1），跳过检测。\n"),
            std::string::npos);

  std::string marker = readFile(run.dir.file("data/ipv6-disabled.marker"));
  // Only the start is compared: the scope and the interface names, not what follows the last bar.
  EXPECT_TRUE(marker.starts_with("ALL|zv0,zv1|")) << marker;
  std::string trace = readFile(run.dir.file("zundra-ipv6-toggle.log"));
  EXPECT_TRUE(trace.starts_with("\xEF\xBB\xBF")) << trace;
  EXPECT_NE(trace.find(" [ZUNDRA] 已关闭 2 块网卡的 IPv6：zv0,zv1。\n"), std::string::npos);
}

TEST(ProxyHostIPv6, NothingToSwitchOffWritesNoMarker) {
  if (!namespacesAvailable()) GTEST_SKIP() << "no permission to create a network namespace here";
  ProxyHostRun run;
  // The same guard against a namespace that is not fresh, but no veth pair is added: loopback is
  // the only interface, and that one is left alone.
  auto child = startInNamespace(run,
                                "[ \"$(ls /proc/sys/net/ipv6/conf | tr '\\n' ' ')\" = \"all default lo \" ] || exit 91\n"
                                "printf '%s\\n' '{\"version\":1,\"requestId\":\"a\",\"command\":6}' | \"$PROXYHOST\"");
  ASSERT_NE(child, nullptr);
  (void)child->readRest();
  // The pipeline is the script's last command, so this is the proxy host's own exit status, unlike
  // in the test above.
  ASSERT_EQ(child->wait(), 0) << run.errors();
  EXPECT_NE(run.errors().find("[ZUNDRA] 全机 IPv6 绑定均处于关闭状态，无需操作。\n"), std::string::npos)
      << run.errors();
  EXPECT_FALSE(std::filesystem::exists(run.dir.file("data/ipv6-disabled.marker")));
}

}  // namespace
}  // namespace zundra
