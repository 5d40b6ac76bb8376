// Start-up of the binding against the simulated library on a scripted machine: rights, the
// library and its exports, the kernel driver's deployment, registration with its retries and
// every failure text, nf_init, and Close.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/strings.h"
#include "proxyhost/nfsim/sim_machine.h"

namespace zundra {
namespace {

using testing::nfsim::Answer;
using testing::nfsim::SimEngine;
using testing::nfsim::SimMachine;

// Starts the driver binding on a machine whose failures are scripted beforehand, then compares the
// returned text with what the simulated library and machine recorded. The tests follow the steps
// of start-up: a stop before registration leaves no registration, a failed registration leaves no
// nf_init call, and a failed nf_init leaves the driver not ready. The script has to be set before
// start(), which runs through these steps in one call. Close is checked after a good start and
// after a refused one.
struct RegisterCase {
  const char* what;
  bool hvci;
  // Library status and Win32 error for each attempt in turn. The last entry repeats, so the single
  // {-1, 1058} serves all three calls of the case that never recovers.
  std::vector<Answer> answers;
  size_t calls;
  // Resets happen between attempts, not after the last: three calls make two resets.
  int resets;
  const char* error;  // "" = success
};

// Errors 1058 and 53 are the ones retried here, with at most three attempts; 1056 counts as
// success and the other failures stop at the first call. A specific text wins over the general
// HVCI hint, as the -5 case with HVCI on shows.
const RegisterCase kRegisterCases[] = {
    {"success at once", false, {{0, 0}}, 1, 0, ""},
    {"service disabled twice, then success", false, {{-1, 1058}, {-1, 1058}, {0, 0}}, 3, 2, ""},
    {"bad net path, then success", false, {{-1, 53}, {0, 0}}, 2, 1, ""},
    {"service disabled three times", false, {{-1, 1058}}, 3, 2,
     "NetFilter 驱动注册或启动失败，NF=-1，Win32=Win32 error 1058"},
    {"already running counts as registered", false, {{-1, 1056}}, 1, 0, ""},
    {"restart required, even with HVCI", true, {{-5, 0}}, 1, 0, "NetFilter 驱动注册完成，但 Windows 要求重启后才能启用"},
    {"image hash rejected", false, {{-1, 577}}, 1, 0,
     "NetFilter 驱动签名被系统拒绝加载(ERROR_INVALID_IMAGE_HASH)。当前系统很可能已开启内核隔离(HVCI/内存完整性)或 Secure "
     "Boot，而本驱动为旧版签名；请改用兼容 HVCI 的驱动版本，或临时关闭“Windows 安全中心 → 设备安全性 → "
     "内核隔离”中的内存完整性后重试，并运行 collect-diag.ps1 取证"},
    {"access denied", false, {{-2, 5}}, 1, 0,
     "NetFilter 驱动注册或启动失败（权限不足）：请右键“以管理员身份运行”Quendari 后重试（NF=-2）"},
    {"marked for delete", false, {{-3, 1072}}, 1, 0,
     "NetFilter 服务处于“待删除”状态，请重启电脑后重新启动 Quendari（NF=-3）"},
    {"other failure with HVCI", true, {{-4, 87}}, 1, 0,
     "NetFilter 驱动注册或启动失败（NF=-4，Win32=Win32 error 87）。当前系统已开启内核隔离(HVCI/内存完整性)，旧版签名内核驱动"
     "常被拒绝加载或运行时崩溃；请改用兼容 HVCI 的驱动版本，或临时关闭内核隔离后重试，并运行 collect-diag.ps1 取证"},
    {"other failure", false, {{-4, 87}}, 1, 0, "NetFilter 驱动注册或启动失败，NF=-4，Win32=Win32 error 87"},
};

TEST(SdkStart, RegistrationRetriesAndTexts) {
  for (const RegisterCase& c : kRegisterCases) {
    SCOPED_TRACE(c.what);
    SimMachine machine;
    machine.script.hvci = c.hvci;
    machine.library.scriptRegister(c.answers);
    SimEngine sim(machine);
    Status s = sim.engine.start();
    EXPECT_EQ(s.text(), c.error);
    auto regs = machine.library.registrations();
    ASSERT_EQ(regs.size(), c.calls);
    EXPECT_EQ(regs[0].driver, "netfilter2");
    EXPECT_EQ(regs[0].folder, machine.driversFolder());
    EXPECT_EQ(machine.machineLog->resets, c.resets);
    // Compares number and length together: two resets expect exactly two recorded pauses of 500
    // ms.
    EXPECT_EQ(machine.machineLog->pauses, std::vector<std::chrono::milliseconds>(static_cast<size_t>(c.resets),
                                                                                 std::chrono::milliseconds(500)));
    EXPECT_EQ(sim.driver->Ready(), s.ok());
    // nf_init is reached only after a registration that counts as good, which includes the already
    // running case.
    EXPECT_EQ(machine.library.initCalls(), s.ok() ? 1 : 0);
    if (!s.ok()) {
      EXPECT_TRUE(machine.hasEvent("NetFilter 启动失败：" + s.text()));
    }
  }
}

struct StopCase {
  const char* what;
  std::function<void(SimMachine&)> arrange;
  // Only the start of the text is fixed, because several messages end in a colon here and continue
  // with details of the run.
  const char* errorPrefix;
};

TEST(SdkStart, FailuresBeforeRegistrationRegisterNothing) {
  // A library that does not load is reported as a missing nf_init followed by the loader's text,
  // so that message does not by itself mean the export is absent.
  const StopCase cases[] = {
      {"not elevated", [](SimMachine& m) { m.script.elevated = false; },
       "加载 NetFilter 驱动需要管理员权限，请右键“以管理员身份运行”Quendari 后重试"},
      {"no library", [](SimMachine& m) { std::filesystem::remove(m.exeFolder() + "/nfapi.dll"); },
       "找不到 x64 nfapi.dll: "},
      {"library without nf_udpPostReceive", [](SimMachine& m) { m.script.missingExports = {"nf_udpPostReceive"}; },
       "nfapi.dll 缺少导出 nf_udpPostReceive: GetProcAddress nf_udpPostReceive"},
      {"library that does not load", [](SimMachine& m) { m.script.loadError = "LoadLibrary: bad image"; },
       "nfapi.dll 缺少导出 nf_init: LoadLibrary: bad image"},
      {"no packaged driver", [](SimMachine& m) { std::filesystem::remove(m.exeFolder() + "/natsec_Win10x64.sys"); },
       "读取签名驱动失败: "},
      {"no SystemRoot", [](SimMachine& m) { m.script.systemRoot = ""; }, "SystemRoot 环境变量为空"},
      {"a different system driver",
       [](SimMachine& m) { testing::writeFile(m.driversFolder() + "/netfilter2.sys", "someone else's driver"); },
       "系统中的 netfilter2.sys 与安装包版本不同，请用安装器修复后重启"},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.what);
    SimMachine machine;
    c.arrange(machine);
    SimEngine sim(machine);
    Status s = sim.engine.start();
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.text().starts_with(c.errorPrefix)) << s.text();
    EXPECT_TRUE(machine.library.registrations().empty());
    EXPECT_FALSE(sim.driver->Ready());
  }
}

TEST(SdkStart, DifferentSystemDriverIsLeftUntouched) {
  SimMachine machine;
  const std::string target = machine.driversFolder() + "/netfilter2.sys";
  testing::writeFile(target, "someone else's driver");
  SimEngine sim(machine);
  ASSERT_FALSE(sim.engine.start().ok());
  EXPECT_EQ(testing::readFile(target), "someone else's driver");
  EXPECT_FALSE(std::filesystem::exists(target + ".zundra2.tmp"));
}

TEST(SdkStart, DeploysTheDriverOnceAndASecondStartRegistersNothing) {
  SimMachine machine;
  SimEngine sim(machine);
  ASSERT_TRUE(sim.engine.start().ok());
  EXPECT_EQ(testing::readFile(machine.driversFolder() + "/netfilter2.sys"),
            testing::readFile(machine.exeFolder() + "/natsec_Win10x64.sys"));
  // Goes to the driver directly; a repeated Start succeeds without a second registration or
  // nf_init, as the counts of one below show.
  EXPECT_TRUE(sim.driver->Start().ok());
  EXPECT_EQ(machine.library.registrations().size(), 1u);
  EXPECT_EQ(machine.library.initCalls(), 1);
  EXPECT_TRUE(machine.library.idleEntriesAnswerZero());

  const uint16_t port = sim.driver->source().listenerPort();
  EXPECT_TRUE(machine.hasEvent(goFormat(
      "NetFilter 启动成功：版本=2.1.9 架构=amd64（x64 校验通过） HVCI=未开启 代理端口=%d "
      "UDP模式=proxy(手动启用,UDP走代理) 信用闸门=on 安全判定=驱动版本 1.6.2.0 达到修复线，允许 UDP 代理",
      port)));
  // A proxy-mode session leaves its flag until a clean Close.
  const std::string flag = machine.dataDirectory() + "/udp-proxy-session.flag";
  EXPECT_TRUE(testing::readFile(flag).starts_with("startedAt="));
  sim.engine.close();
  // A flag still present at the next start is what the safety judgement takes as a session that
  // did not end cleanly, so Close has to remove it.
  EXPECT_FALSE(std::filesystem::exists(flag));
  EXPECT_EQ(machine.library.freeCalls(), 1);
  EXPECT_TRUE(machine.hasEvent("NetFilter 驱动关闭（Close）"));
}

TEST(SdkStart, HvciWarningGoesToStandardError) {
  for (auto build : {std::optional<int64_t>(19045), std::optional<int64_t>(22631), std::optional<int64_t>()}) {
    SimMachine machine;
    machine.script.hvci = true;
    machine.script.build = build;
    SimEngine sim(machine);
    ASSERT_TRUE(sim.engine.start().ok());
    // Builds above 21999 are called Windows 11: 22631 gets the suffix, 19045 and an unknown build
    // do not. The optional is tested before it is read.
    const std::string win11 = build && *build > 21999 ? "（Windows 11 环境）" : "";
    ASSERT_EQ(machine.machineLog->diagnostics.size(), 1u);
    EXPECT_EQ(machine.machineLog->diagnostics[0],
              "[ZUNDRA] 警告：系统已开启内核隔离(HVCI/内存完整性)" + win11 +
                  "，旧版签名 NetFilter 驱动可能不兼容；若运行中出现蓝屏，请运行 collect-diag.ps1 取证");
  }
}

TEST(SdkStart, InitFailureLeavesTheDriverInactive) {
  SimMachine machine;
  machine.library.scriptInit({-9, 31});
  SimEngine sim(machine);
  Status s = sim.engine.start();
  EXPECT_EQ(s.text(), "NetFilter 驱动初始化失败，NF=-9，Win32=Win32 error 31");
  EXPECT_FALSE(sim.driver->Ready());
  // Callbacks that still arrive act on nothing.
  auto record = machine.library.tcpConnect(1, 4242, 2, 50000, testing::nfsim::sockaddr4({93, 184, 216, 34}, 443));
  // Not 0, which passes a connection in the policy tests, nor 1, which refuses it: no decision was
  // made.
  EXPECT_EQ(record.flag(), 0x5A5Au);
}

TEST(SdkStart, CloseOfADriverThatNeverStartedDoesNothing) {
  SimMachine machine;
  machine.script.elevated = false;
  SimEngine sim(machine);
  ASSERT_FALSE(sim.engine.start().ok());
  // Nothing was registered or initialised, so neither rules nor library may be released here.
  sim.driver->Close();
  EXPECT_EQ(machine.library.freeCalls(), 0);
  EXPECT_EQ(machine.library.deleteRulesCalls(), 0);
  EXPECT_FALSE(machine.hasEvent("NetFilter 驱动关闭（Close）"));
}

}  // namespace
}  // namespace zundra
