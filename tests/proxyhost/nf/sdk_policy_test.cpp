// Rule records byte for byte, the rule sets the policy installs, and which processes the
// callbacks act on.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "base/utf.h"
#include "proxyhost/nf/rules.h"
#include "proxyhost/nfsim/sim_machine.h"
#include "support/eventually.h"

// Compares rule records from nf::makeRule with ones built by hand, then follows a policy through
// SimEngine down to the rule sets the simulated library records, and last checks which processes
// are filtered. Each engine test builds its own SimMachine and puts a SimEngine on top, so no rule
// state passes from one test to the next. The engine has to be started before a policy or process
// can be installed; ProcessChangesBeforeStart covers the other order.
extern char** environ;

namespace zundra {
namespace {

using testing::eventually;
using testing::nfsim::SimEngine;
using testing::nfsim::SimMachine;
using testing::nfsim::sockaddr4;

// The record written by hand from the layout: protocol, pid, direction 2, flag, name units.
nf::Rule expectedRule(uint32_t protocol, uint32_t pid, uint32_t flag, std::u16string units) {
  // Value-initialised, so bytes not written below are zero and the whole-record comparisons also
  // catch stray bytes in unused places.
  nf::Rule r{};
  auto put32 = [&r](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, protocol);
  put32(4, pid);
  r[8] = 2;
  put32(79, flag);
  // The name follows the four flag bytes: unit i takes bytes 83 + 2i and 84 + 2i. The longest
  // tested name, 259 units, ends at byte 600, which leaves the last two of the 603 bytes zero.
  for (size_t i = 0; i < units.size(); ++i) {
    r[83 + 2 * i] = static_cast<uint8_t>(units[i] & 0xFF);
    r[84 + 2 * i] = static_cast<uint8_t>(units[i] >> 8);
  }
  return r;
}

// Cuts record i out of the concatenated set; record 2, for example, starts at byte 1206. There is
// no range check, so callers assert the set's size first.
nf::Rule ruleAt(const std::vector<uint8_t>& set, size_t i) {
  nf::Rule r{};
  std::copy_n(set.begin() + static_cast<std::ptrdiff_t>(i * nf::kRuleSize), nf::kRuleSize, r.begin());
  return r;
}

TEST(SdkRules, RecordsByteForByte) {
  struct Case {
    const char* what;
    uint32_t protocol, pid, flag;
    std::string name;
    std::u16string units;
  };
  const std::string longName(300, 'a');
  // The added asterisk counts toward the 259 units, so 258 of the 300 letters remain.
  std::u16string cut = u"*" + std::u16string(258, u'a');
  const Case cases[] = {
      {"TCP connect indication for any process", 6, 0, 16, "", u""},
      {"UDP by name gets an asterisk", 17, 0, 2, "Game.exe", u"*Game.exe"},
      {"a name with its asterisk stays", 17, 0, 2, "*Game.exe", u"*Game.exe"},
      {"UDP by process id", 17, 4242, 2, "", u""},
      {"300 characters cut to 259 units", 17, 0, 2, longName, cut},
      {"beyond the basic plane as surrogate pairs", 17, 0, 2, "\xF0\x9F\x8E\xAE.exe", u"*\xD83C\xDFAE.exe"},
      {"Chinese name", 17, 0, 2, "模拟器.exe", u"*模拟器.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nf::Rule r = nf::makeRule(c.protocol, c.pid, c.flag, c.name);
    EXPECT_EQ(r.size(), 603u);
    EXPECT_EQ(r, expectedRule(c.protocol, c.pid, c.flag, c.units));
  }
}

// Six is one TCP rule, two name rules and three process rules; in direct mode only the TCP rule is
// left.
TEST(SdkRules, PolicyInstallsOneRuleDirectAndSixProxy) {
  struct Case {
    const char* mode;
    size_t rules;
    const char* event;
  };
  const Case cases[] = {
      {"", 1,
       "策略已应用：UDP 模式=direct（默认安全模式：不下发 UDP 规则，UDP 直连、不进内核逐包管线，规避厂商 UDP 注入路径 "
       "0x50），仅 TCP 全局 connect 指示 names=2 pids=3 共 1 条"},
      {" Proxy ", 6, "策略已应用：UDP 模式=proxy（手动启用：TCP 全局 connect 指示 + UDP 进程规则 names=2 pids=3 共 6 条）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SimMachine machine;
    machine.setEnv("ZUNDRA_UDP_MODE", c.mode);
    SimEngine sim(machine);
    ASSERT_TRUE(sim.engine.start().ok());
    ASSERT_TRUE(sim.driver->AddProcess(101).ok());
    ASSERT_TRUE(sim.driver->AddProcess(102).ok());
    ASSERT_TRUE(sim.driver->AddProcess(103).ok());
    ASSERT_TRUE(sim.engine.setPolicy({"MuMuPlayer", "*Nox.exe"}, false).ok());
    auto sets = machine.library.ruleSets();
    ASSERT_FALSE(sets.empty());
    const auto& last = sets.back();
    ASSERT_EQ(last.size(), c.rules * 603);
    EXPECT_EQ(ruleAt(last, 0), expectedRule(6, 0, 16, u""));
    if (c.rules == 6) {
      EXPECT_EQ(ruleAt(last, 1), expectedRule(17, 0, 2, u"*MuMuPlayer.exe"));
      EXPECT_EQ(ruleAt(last, 2), expectedRule(17, 0, 2, u"*Nox.exe"));
      // The order of the process rules is left open: ids are collected in a set, then zeroed in
      // the record so that the remaining bytes can be compared with one expected rule. A repeated
      // id would leave the set short of three.
      std::set<uint32_t> pids;
      for (size_t i = 3; i < 6; ++i) {
        nf::Rule r = ruleAt(last, i);
        pids.insert(nf::loadAt<uint32_t>(r.data(), 4));
        nf::storeAt<uint32_t>(r.data(), 4, 0);
        EXPECT_EQ(r, expectedRule(17, 0, 2, u""));
      }
      EXPECT_EQ(pids, (std::set<uint32_t>{101, 102, 103}));
    }
    EXPECT_TRUE(machine.hasEvent(c.event));
  }
}

TEST(SdkRules, EmptyPolicyDeletesRulesAndFailuresAreReported) {
  SimMachine machine;
  SimEngine sim(machine);
  ASSERT_TRUE(sim.engine.start().ok());
  ASSERT_TRUE(sim.engine.setPolicy({}, false).ok());
  EXPECT_EQ(machine.library.deleteRulesCalls(), 1);
  EXPECT_TRUE(machine.library.ruleSets().empty());

  machine.library.scriptDeleteRules(-8);
  EXPECT_EQ(sim.engine.setPolicy({}, false).text(), "清空 NetFilter 策略失败: -8");
  machine.library.scriptSetRules(-7);
  EXPECT_EQ(sim.engine.setPolicy({"a"}, false).text(), "同步 NetFilter 策略失败: -7");
  // The sets changed anyway; the next change installs them in full.
  machine.library.scriptSetRules(0);
  ASSERT_TRUE(sim.driver->AddProcess(7).ok());
  // One record, the TCP rule: this machine sends no UDP rules for the name or the id.
  EXPECT_EQ(machine.library.ruleSets().back().size(), 603u);
}

TEST(SdkRules, ProcessChangesBeforeStart) {
  SimMachine machine;
  SimEngine sim(machine);
  EXPECT_EQ(sim.driver->AddProcess(0).text(), "进程 ID 无效");
  EXPECT_EQ(sim.driver->AddProcess(55).text(), "NetFilter 驱动未就绪");
  EXPECT_EQ(sim.driver->SetPolicy({"a.exe"}, false).text(), "NetFilter 驱动未就绪");
  EXPECT_TRUE(sim.driver->RemoveProcess(56).ok());
  // The id stays in the set: filtered by id, name unknown.
  EXPECT_TRUE(sim.driver->filters(55));
  EXPECT_TRUE(machine.library.ruleSets().empty());
}

// A child process that runs under an emulator-like name (its argv[0]), started after the policy.
// Not a built-in emulator name: a service under test running alongside would take such a
// process for its own and kill it when it stops.
class NamedChild {
 public:
  explicit NamedChild(const char* name) {
    char* argv[] = {const_cast<char*>(name), const_cast<char*>("30"), nullptr};
    // A failed spawn may leave pid_ unspecified, so it is reset to 0, the value the destructor and
    // the test's assertion take as no child.
    if (::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~NamedChild() {
    // kill with pid 0 would signal the test's whole process group, hence the check. waitpid then
    // reaps the child so that no zombie remains.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

TEST(SdkRules, ProcessKnownOnlyByNamePassesFirstThenIsFiltered) {
  SimMachine machine;
  SimEngine sim(machine);
  ASSERT_TRUE(sim.engine.start().ok());
  ASSERT_TRUE(sim.engine.setPolicy({"ZundraTestVBoxHeadless.exe"}, true).ok());
  NamedChild child("ZundraTestVBoxHeadless.exe");
  ASSERT_GT(child.pid(), 0);
  const auto pid = static_cast<uint32_t>(child.pid());

  // Not cached yet: this connection passes and asks the refresher for the name.
  auto first = machine.library.tcpConnect(1, pid, 2, 40001, sockaddr4({93, 184, 216, 34}, 443));
  EXPECT_EQ(first.flag(), 0u);
  EXPECT_TRUE(sim.driver->names().pending(pid));
  // Started by hand only now: an earlier start could resolve the name before the pending state
  // above is checked.
  sim.driver->names().startRefresher();
  EXPECT_TRUE(eventually([&] { return sim.driver->filters(pid); }));
  // Targeted by name, no node, unassigned traffic blocked: refused.
  auto later = machine.library.tcpConnect(2, pid, 2, 40002, sockaddr4({93, 184, 216, 34}, 443));
  EXPECT_EQ(later.flag(), 1u);

  // Another name's process is never filtered.
  NamedChild other("notepad.exe");
  machine.library.tcpConnect(3, static_cast<uint32_t>(other.pid()), 2, 40003, sockaddr4({93, 184, 216, 34}, 443));
  // Waits for the lookup to finish, because an unresolved name would let the check below pass for
  // the wrong reason.
  ASSERT_TRUE(eventually([&] { return !sim.driver->names().pending(other.pid()); }));
  EXPECT_FALSE(sim.driver->filters(other.pid()));
}

}  // namespace
}  // namespace zundra
