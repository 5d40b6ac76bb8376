// Network repair on real interfaces, only ever inside a network namespace this test process
// makes for itself (veth pairs there): the machine's own interfaces are never touched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/local_clock.h"
#include "service/network_repair.h"
#include "support/log_reader.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace zundra {
namespace {

using testing::readFile;
using testing::TempDir;

// Runs the network repair against veth interfaces and judges it by the kernel's IPv6 switches, the
// marker file and the service log. The environment enters the namespace before the first test and
// leaves the outcome in this string; each test checks it before creating an interface. A test then
// makes its pairs with IPv6 off, builds a fresh bed, writes the marker if it needs one, and only
// then sends the request. The string starts non-empty, so a test cannot pass the check unless
// SetUp has run.
std::string privateNetworkProblem = "not entered";

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override { privateNetworkProblem = testing::enterPrivateNetwork(); }
};
// googletest takes ownership of the environment, so nothing here deletes it.
const auto* const kPrivateNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

std::string switchFile(const std::string& name) { return "/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6"; }

// "1" when IPv6 is off on the interface, "0" when on.
std::string ipv6Off(const std::string& name) {
  // /proc files report no size: read them as a stream.
  std::ifstream in(switchFile(name));
  // Stays empty when the switch file cannot be opened, so a missing interface matches neither "0"
  // nor "1".
  std::string value;
  std::getline(in, value);
  return value;
}

void setOff(const std::string& name) { testing::writeFile(switchFile(name), "1\n"); }

// The command goes through a shell, so callers must quote the interface names they put into it.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// A veth pair inside the namespace, both ends with IPv6 off, removed again at the end.
class VethPair {
 public:
  VethPair(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
    // The second name stands in double quotes so that it may hold a single quote, as zr'1 does;
    // the first name must not contain one.
    ok_ = run("ip link add '" + a_ + "' type veth peer name \"" + b_ + "\"");
    if (ok_) {
      setOff(a_);
      setOff(b_);
    }
  }
  ~VethPair() {
    // Deleting one end of a veth pair removes the other too. Without ok_, a failed creation could
    // end in deleting an interface this object did not make.
    if (ok_) (void)run("ip link del '" + a_ + "'");
  }
  bool ok() const { return ok_; }

 private:
  std::string a_, b_;
  bool ok_ = false;
};

// Members are initialised in the order written, and each needs the ones before it: the directory,
// then Logs inside it, then the logger, then the repair. The logger's callback holds this, so a
// bed must stay where it was built.
struct RepairBed {
  TempDir dir;
  bool logDirMade = std::filesystem::create_directories(dir.file("Logs"));
  std::shared_ptr<FileLogger> logger =
      std::make_shared<FileLogger>([this] { return dir.file("Logs"); }, [] { return localNow(); });
  NetworkRepair repair{logger, dir.str()};
  std::string marker() const { return dir.file("ipv6-disabled.marker"); }
  void writeMarker(const std::string& text) const { testing::writeFile(marker(), text); }
  std::string log() const { return testing::readServiceLog(dir.str()); }

  // Passes the toggle on unchanged, so an absent flag and an explicit false reach the repair as
  // different requests.
  ServiceResponse repairWith(std::optional<bool> toggle) {
    ServiceRequest request;
    request.version = 1;
    request.requestId = "r1";
    request.command = ServiceCommand::RepairNetwork;
    request.toggleIpv6 = toggle;
    return repair.repairNetwork(std::stop_token(), request);
  }
};

constexpr const char* kDone = "网络修复已完成；Winsock 重置可能需要重启电脑后生效。";

// A macro, because ASSERT_EQ returns only from the function it stands in; inside a helper it would
// not end the test.
#define REQUIRE_PRIVATE_NETWORK() ASSERT_EQ(privateNetworkProblem, "") << "the test needs its own network namespace"

TEST(NetworkRepairNetns, RestoresExactlyTheListedInterfacesThenDeletesTheMarker) {
  REQUIRE_PRIVATE_NETWORK();
  VethPair listed("zr0", "zr'1");
  VethPair unlisted("zr2", "zr3");
  ASSERT_TRUE(listed.ok() && unlisted.ok());
  RepairBed bed;
  // The list is the field between the bars, split at commas with the space before zr'1 dropped.
  // Two of its four entries are real interfaces; the other two must fail without stopping the
  // rest.
  bed.writeMarker("ALL|zr0, zr'1,gone0,../default|2025-03-07T18:11:12.5+08:00");

  ServiceResponse answer = bed.repairWith(true);
  // Two failed entries still give a successful answer; they show up only as warnings in the log.
  EXPECT_TRUE(answer.success) << answer.errorCode << " " << answer.message;
  EXPECT_EQ(answer.requestId, "r1");
  EXPECT_EQ(answer.message, kDone);
  EXPECT_EQ(ipv6Off("zr0"), "0");
  EXPECT_EQ(ipv6Off("zr'1"), "0");
  EXPECT_EQ(ipv6Off("zr2"), "1") << "an interface the marker does not list stays as it is";
  EXPECT_EQ(ipv6Off("zr3"), "1");
  EXPECT_FALSE(std::filesystem::exists(bed.marker())) << "the marker goes even when some failed";

  std::string log = bed.log();
  EXPECT_NE(log.find("[INFO] 按 IPv6 禁用标记清单恢复 4 块网卡：zr0, zr'1, gone0, ../default。\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] IPv6 已恢复：zr0。\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] IPv6 已恢复：zr'1。\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN] IPv6 恢复失败：gone0（退出码 1）。\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN] IPv6 恢复失败：../default（退出码 1）。\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN] IPv6 恢复存在失败项（共 2 个）：gone0, ../default。标记仍将被删除，下次启动会重新全量关闭。\n"),
            std::string::npos)
      << log;
}

TEST(NetworkRepairNetns, WithoutAListRestoresEveryInterfaceThatIsUp) {
  REQUIRE_PRIVATE_NETWORK();
  // Four ways to have no list: no marker at all, a marker of another form, ALL with an empty list,
  // and text without any bar.
  for (const char* marker : {"", "text|2025-03-07T10:11:12Z", "ALL||2025-03-07T10:11:12Z", "garbage"}) {
    VethPair pair("zu0", "zu1");
    ASSERT_TRUE(pair.ok());
    // Only zu0 is brought up, which leaves zu1 as the interface that is down.
    ASSERT_TRUE(run("ip link set zu0 up"));
    // Loopback is switched off first, so that a repair that wrongly restored it would show as "0".
    setOff("lo");
    RepairBed bed;
    if (*marker != '\0') bed.writeMarker(marker);

    ServiceResponse answer = bed.repairWith(true);
    EXPECT_TRUE(answer.success) << marker << ": " << answer.message;
    EXPECT_EQ(ipv6Off("zu0"), "0") << marker;
    EXPECT_EQ(ipv6Off("zu1"), "1") << marker << ": an interface that is down stays as it is";
    EXPECT_EQ(ipv6Off("lo"), "1") << marker << ": loopback is never touched";
    EXPECT_FALSE(std::filesystem::exists(bed.marker())) << marker;
    EXPECT_EQ(bed.log().find("按 IPv6 禁用标记清单"), std::string::npos) << marker;
  }
  // The namespace is shared by the tests of this process, so loopback gets its IPv6 back.
  testing::writeFile(switchFile("lo"), "0\n");
}

TEST(NetworkRepairNetns, WithoutTheFlagOnlyTheSocketResetRunsAndTheMarkerStays) {
  REQUIRE_PRIVATE_NETWORK();
  VethPair pair("zn0", "zn1");
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(run("ip link set zn0 up"));
  for (std::optional<bool> toggle : {std::optional<bool>(), std::optional<bool>(false)}) {
    RepairBed bed;
    // zn0 is both listed and up, so a restore by either route would turn its switch to "0".
    bed.writeMarker("ALL|zn0|2025-03-07T10:11:12Z");
    ServiceResponse answer = bed.repairWith(toggle);
    EXPECT_TRUE(answer.success);
    EXPECT_EQ(answer.message, kDone);
    EXPECT_EQ(ipv6Off("zn0"), "1");
    EXPECT_TRUE(std::filesystem::exists(bed.marker()));
    EXPECT_EQ(bed.log(), "");
  }
}

}  // namespace
}  // namespace zundra
