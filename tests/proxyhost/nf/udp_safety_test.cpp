// The UDP safety judgement over real files: forced modes, the driver file and its version, the
// known-bad build, and crash dumps after an unclean proxy session.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/time.h"
#include "proxyhost/nf/udp_safety.h"
#include "proxyhost/nfsim/sim_machine.h"

namespace zundra {
namespace {

namespace fs = std::filesystem;
using testing::nfsim::driverImage;
using testing::nfsim::SimEngine;
using testing::nfsim::SimMachine;

// Local time 2026-05-01 10:00:00 at +08:00.
LocalTime tenOClock() {
  LocalTime t;
  t.offsetSeconds = 8 * 3600;
  // unixSecondsFromCivil reads the civil time as UTC, so the offset comes off: 10:00 at +08:00 is
  // 02:00 UTC.
  t.utc.unixSeconds = unixSecondsFromCivil(2026, 5, 1, 10) - t.offsetSeconds;
  return t;
}

// A temporary folder laid out like a machine, with places for the installed driver, the packaged
// one and the flags. The judgement works on real files there, so a flag left by one call shapes
// the next call on the same Machine.
struct Machine {
  Machine() {
    fs::create_directories(exe());
    fs::create_directories(root() + "/System32/drivers");
  }
  std::string exe() const { return dir.str() + "/ProxyHost"; }
  std::string root() const { return dir.str() + "/Windows"; }
  std::string data() const { return dir.str() + "/data"; }
  // An empty mode asks for the automatic judgement. The clock is fixed at ten, so dump offsets and
  // the session start are measured from the same moment.
  nf::SafetyInputs inputs(std::string mode = "") const {
    return {std::move(mode), root(), exe(), data(), [] { return tenOClock(); }};
  }
  void installDriver(const std::string& image) const {
    testing::writeFile(root() + "/System32/drivers/netfilter2.sys", image);
  }
  void dump(const std::string& name, int64_t secondsFromTen) const {
    fs::create_directories(root() + "/Minidump");
    const std::string path = root() + "/Minidump/" + name;
    testing::writeFile(path, "dump");
    // The dump's age is set through the file's write time; -60, for instance, gives 09:59:00.
    // last_write_time takes file_clock values, hence the conversion.
    const auto unix = std::chrono::seconds(tenOClock().utc.unixSeconds + secondsFromTen);
    fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(unix)));
  }
  testing::TempDir dir;
};

TEST(UdpSafety, Judgements) {
  struct Case {
    const char* what;
    std::string mode;
    // nullopt means no file, an empty string a file of no bytes; the judgement passes over an
    // empty system driver and goes on to the packaged one.
    std::optional<std::string> systemDriver;
    std::optional<std::string> packagedDriver;
    nf::UdpRuleMode expected;
    std::string text;
  };
  const Case cases[] = {
      {"forced proxy with spaces", " Proxy ", std::nullopt, std::nullopt, nf::UdpRuleMode::Proxy,
       "ZUNDRA_UDP_MODE=proxy 手动强制"},
      {"forced direct", "DIRECT", driverImage(2, 0, 0, 0), std::nullopt, nf::UdpRuleMode::Direct,
       "ZUNDRA_UDP_MODE=direct 手动强制"},
      {"no driver file", "", std::nullopt, std::nullopt, nf::UdpRuleMode::Direct,
       "自动判定失败：找不到驱动文件（System32 与释放目录均无）"},
      {"empty system driver, packaged one read", "", std::string(), driverImage(1, 6, 0, 0), nf::UdpRuleMode::Proxy,
       "驱动版本 1.6.0.0 达到修复线，允许 UDP 代理"},
      {"below the fix line", "", driverImage(1, 5, 9, 0), std::nullopt, nf::UdpRuleMode::Direct,
       "驱动版本 1.5.9.0 低于修复线（需 ≥1.6.0），禁用 UDP 代理"},
      {"at the fix line", "", driverImage(1, 6, 0, 0), std::nullopt, nf::UdpRuleMode::Proxy,
       "驱动版本 1.6.0.0 达到修复线，允许 UDP 代理"},
      {"above it", "", driverImage(2, 0, 0, 0), std::nullopt, nf::UdpRuleMode::Proxy,
       "驱动版本 2.0.0.0 达到修复线，允许 UDP 代理"},
      {"no version information", "", std::string(4096, 'x'), std::nullopt, nf::UdpRuleMode::Direct,
       "无法读取驱动版本信息，保守禁用 UDP 代理"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    if (c.systemDriver) m.installDriver(*c.systemDriver);
    if (c.packagedDriver) testing::writeFile(m.exe() + "/natsec_Win10x64.sys", *c.packagedDriver);
    nf::SafetyVerdict v = nf::resolveUDPRuleModeWithSafety(m.inputs(c.mode));
    EXPECT_EQ(v.mode, c.expected);
    EXPECT_EQ(v.text, c.text);
    // A forced mode is decided without looking at the driver, so the fingerprint stays empty even
    // in the case that has one installed.
    if (!c.mode.empty()) {
      EXPECT_TRUE(v.facts.fingerprint.empty());
    }
  }
}

TEST(UdpSafety, KnownBadBuildIsRefusedWhateverItsVersion) {
  // The version alone would pass, being above 1.6.0, but the fingerprint comes before it.
  nf::DriverFacts facts{"1.6.3.0", 1, 6, nf::kKnownBadFingerprint, "x"};
  auto v = nf::judgeUDPSafety(facts, false, "");
  EXPECT_EQ(v.mode, nf::UdpRuleMode::Direct);
  EXPECT_EQ(v.text, "驱动为已实证 UDP 蓝屏的 1.5.x 构建（1.6.3.0），禁用 UDP 代理");
  v = nf::judgeUDPSafety({"2.0.0.0", 2, 0, "0011223344556677", "x"}, true, "");
  EXPECT_EQ(v.text, "上次 UDP 代理会话期间发生系统崩溃，禁用 UDP 代理");
}

TEST(UdpSafety, VersionSignatureSearch) {
  struct Case {
    const char* what;
    std::string image;
    std::string version;
  };
  std::string truncated = driverImage(1, 6, 0, 0);
  // Keeps 12 bytes: the signature, the structure version and the upper half of the file version.
  // The lower half is missing, so no version may be read.
  truncated.resize(truncated.find("\xBD\x04\xEF\xFE") + 12);
  std::string wrongMarker = driverImage(1, 6, 0, 0);
  // Byte 6 is in the upper half of the structure version, so 1.0 becomes 2.0. The search has to go
  // on past this rejected match to find 1.7.0.0.
  wrongMarker[wrongMarker.find("\xBD\x04\xEF\xFE") + 6] = 2;
  const Case cases[] = {
      {"plain", driverImage(3, 1, 4, 1), "3.1.4.1"},
      {"signature without room for the version", truncated, ""},
      {"structure version other than 1.0, then a good one", wrongMarker + driverImage(1, 7, 0, 0), "1.7.0.0"},
      {"nothing", "MZ", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(nf::parseDriverFileVersion(c.image).text, c.version);
  }
}

TEST(UdpSafety, CrashDumpAfterAnUncleanSessionMakesTheDriverUnsafe) {
  struct Case {
    const char* what;
    int64_t dumpAt;  // seconds from the session's start
    bool unsafe;
  };
  const Case cases[] = {
      {"dump a minute before the session started", -60, true},
      {"dump three minutes before", -180, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    // A version that is allowed by itself, so Direct below can only come from the crash.
    m.installDriver(driverImage(1, 6, 0, 0));
    // The last session: started at ten with this driver, never closed.
    auto first = nf::resolveUDPRuleModeWithSafety(m.inputs());
    ASSERT_EQ(first.mode, nf::UdpRuleMode::Proxy);
    // Writing the flag and leaving it stands for a session that ended without Close.
    nf::writeUDPSessionFlag(m.inputs(), first.facts);
    m.dump("Mini050126-01.dmp", c.dumpAt);
    // Its write time falls right on the session's start, so the case with the early dump would
    // fail if files other than dumps counted.
    m.dump("notes.txt", 0);

    auto v = nf::resolveUDPRuleModeWithSafety(m.inputs());
    EXPECT_FALSE(fs::exists(m.data() + "/udp-proxy-session.flag")) << "the session flag is consumed";
    const std::string unsafe = testing::readFile(m.data() + "/udp-proxy-unsafe.flag");
    if (c.unsafe) {
      EXPECT_EQ(v.mode, nf::UdpRuleMode::Direct);
      EXPECT_EQ(v.text, "驱动指纹未变且 检测到崩溃转储 Mini050126-01.dmp");
      EXPECT_TRUE(unsafe.starts_with("fingerprint=" + first.facts.fingerprint + "\nreason=检测到崩溃转储 Mini050126-01.dmp\nat="));
      // Still unsafe at the next start, until the driver file changes.
      EXPECT_EQ(nf::resolveUDPRuleModeWithSafety(m.inputs()).mode, nf::UdpRuleMode::Direct);
      // The unsafe mark is tied to the fingerprint. A new build changes it, so the proxy is
      // allowed again.
      m.installDriver(driverImage(1, 6, 0, 1));
      EXPECT_EQ(nf::resolveUDPRuleModeWithSafety(m.inputs()).mode, nf::UdpRuleMode::Proxy);
    } else {
      EXPECT_EQ(v.mode, nf::UdpRuleMode::Proxy);
      EXPECT_TRUE(unsafe.empty());
    }
  }
}

TEST(UdpSafety, ForcedProxyStartWritesTheSessionFlagWithoutDriverFacts) {
  SimMachine machine;
  machine.setEnv("ZUNDRA_UDP_MODE", " Proxy ");
  SimEngine sim(machine);
  ASSERT_TRUE(sim.engine.start().ok());
  EXPECT_EQ(sim.driver->udpRuleMode(), nf::UdpRuleMode::Proxy);
  const std::string flag = testing::readFile(machine.dataDirectory() + "/udp-proxy-session.flag");
  EXPECT_TRUE(flag.starts_with("startedAt="));
  // Forced mode gathers no driver facts, so both keys are written with nothing after them.
  EXPECT_TRUE(flag.ends_with("\nfingerprint=\nversion=\n")) << flag;
  // Ten is the length of "startedAt=", and the count stops before the line break, leaving just the
  // time.
  auto started = parseRfc3339(flag.substr(10, flag.find('\n') - 10));
  EXPECT_TRUE(started.ok());
}

}  // namespace
}  // namespace zundra
