/*
 * Exercises the engine that chooses a proxy node for a process and keeps the table of assignments.
 * Decide reads that table and returns a decision without storing it; the caller makes it count by
 * calling Commit, and UpdateTraffic, FindByPID and Remove then work on the stored entry. Most
 * decisions depend on earlier commits, because both inheritance from a parent and the load of a
 * node come from the table. The current date is an argument, so expiry does not depend on the
 * clock.
 */
#include "core/allocation.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zundra {
namespace {

// A node may be used through its expiry date: one expiring on kToday is accepted, one expiring on
// kYesterday is not.
const DateOnly kToday{2025, 6, 15};
const DateOnly kYesterday{2025, 6, 14};

// The defaults give a usable node. Health text that is empty, 未检测 or 正常, even with blanks around
// it, keeps a node usable, while a failure text such as 连接超时 rules it out.
NodeRecord node(std::string id, std::string numbers = "", bool enabled = true, std::string health = "",
                std::optional<DateOnly> expires = std::nullopt) {
  NodeRecord n;
  n.id = std::move(id);
  n.enabled = enabled;
  n.host = "127.0.0.1";
  n.port = 1080;
  n.simulatorNumbers = std::move(numbers);
  n.lastHealth = std::move(health);
  n.expiresOn = expires;
  return n;
}

// The creation time is derived from the pid, so pid 42 has 42000 and repeated calls describe the
// same process. DecideTable commits no process with pid 1, so there the default parent gives
// nothing to inherit.
ProcessSnapshot proc(int64_t pid, std::string name, int64_t ppid = 1, std::string commandLine = "") {
  return ProcessSnapshot{pid, ppid, pid * 1000, std::move(name), std::move(commandLine)};
}

ProfileSettings settings(ProxyMode mode = ProxyMode::ModeSequential, int64_t perNode = 1, bool block = true,
                         std::vector<std::string> custom = {}) {
  ProfileSettings s;
  s.mode = mode;
  s.windowsPerNode = perNode;
  s.blockLocalIp = block;
  s.customProcessNames = std::move(custom);
  return s;
}

// This is a built-in target name, so a committed process with it takes up a place on its node.
const std::string kEmu = "MuMuVMMHeadless.exe";
// The instance text must stand between --comment and --startvm to be found. The LDPlayer rows use
// the same layout.
std::string mumuLine(const std::string& instance) { return "x.exe --comment " + instance + " --startvm abc"; }

// One row holds the table before the call, the process to judge and the expected decision. The
// committed pairs name nodes by id only, so they can refer to a node that is disabled in the list
// or absent from it.
struct DecideCase {
  const char* name;
  ProfileSettings settings;
  std::vector<NodeRecord> nodes;
  std::vector<std::pair<ProcessSnapshot, std::string>> committed;  // process, node id
  ProcessSnapshot process;
  DecisionKind kind;
  std::string nodeId;  // "" when no node
  std::string reason;
  DateOnly today = kToday;
};

// The rows fix the order of Decide's checks. A process already in the table is ignored, with pid
// and creation time both compared. Console hosts under an assigned parent are dropped before
// inheritance could give them a node. Inheritance comes next and ignores capacity, but needs the
// parent's node to be listed and usable. Only then must the process be a target and find a node of
// its own.
TEST(AllocationEngine, DecideTable) {
  using K = DecisionKind;
  // With one window per node, a single committed target fills a node.
  const auto seq = settings();
  // The number from the command line is looked up in each node's list. leidian5 gives 5, which
  // matches "1-5" because that means 1 and 5, and does not match "15". A full or disabled node
  // does not bind, and a free node without the number is no substitute. MuMuNxDevice.exe differs:
  // when its number is unlisted, it takes the next node with room.
  const auto num = settings(ProxyMode::ModeSimulatorNumber);
  // With blocking off, the lack of a node gives Ignore instead of Block, for the same reason text.
  const auto numNoBlock = settings(ProxyMode::ModeSimulatorNumber, 1, false);
  // Numeric ids are tried by value and x after them, so 10, 2, x, 1 is tried as 1, 2, 10, x. Only
  // targets count towards the limit: with a limit of 2, node 1 holding an emulator, game.exe and
  // conhost.exe still has room. Decide limits the setting itself, so 0 acts as 1, and 50 acts as
  // 10, which takes ten committed rows to fill.
  const std::vector<DecideCase> cases = {
      {"already assigned", seq, {node("1")}, {{proc(10, kEmu), "1"}}, proc(10, kEmu), K::DecisionIgnore, "",
       "进程已经分配。"},
      {"same pid, new creation time is a new process", seq, {node("1"), node("2")}, {{proc(10, kEmu), "1"}},
       ProcessSnapshot{10, 1, 999, kEmu, ""}, K::DecisionAssign, "2", "按顺序分配节点。"},
      {"console host under an assigned parent", seq, {node("1")}, {{proc(10, kEmu), "1"}},
       proc(11, "C:\\Windows\\conhost.exe", 10), K::DecisionIgnore, "", "系统控制台宿主不需要单独代理。"},
      {"crash handler under an assigned parent", seq, {node("1")}, {{proc(10, kEmu), "1"}},
       proc(11, "Crashpad_Handler", 10), K::DecisionIgnore, "", "系统控制台宿主不需要单独代理。"},
      {"child inherits even a full node", seq, {node("1"), node("2")}, {{proc(10, kEmu), "1"}},
       proc(11, "game.exe", 10), K::DecisionAssign, "1", "继承父进程节点。"},
      {"target child inherits too", seq, {node("1"), node("2")}, {{proc(10, kEmu), "1"}}, proc(11, kEmu, 10),
       K::DecisionAssign, "1", "继承父进程节点。"},
      {"parent's node disabled: child is new, not a target", seq, {node("1", "", false), node("2")},
       {{proc(10, kEmu), "1"}}, proc(11, "game.exe", 10), K::DecisionIgnore, "", "不是目标进程或已代理进程的子进程。"},
      {"parent's node disabled: target child decided anew", seq, {node("1", "", false), node("2")},
       {{proc(10, kEmu), "1"}}, proc(11, kEmu, 10), K::DecisionAssign, "2", "按顺序分配节点。"},
      {"parent's node gone", seq, {node("2")}, {{proc(10, kEmu), "1"}}, proc(11, "game.exe", 10),
       K::DecisionIgnore, "", "不是目标进程或已代理进程的子进程。"},
      {"not a target", seq, {node("1")}, {}, proc(10, "chrome.exe"), K::DecisionIgnore, "",
       "不是目标进程或已代理进程的子进程。"},
      {"ids try 1 before 2, 10 and x", seq, {node("10"), node("2"), node("x"), node("1")}, {}, proc(10, kEmu),
       K::DecisionAssign, "1", "按顺序分配节点。"},
      {"full node 1 skipped for 2", seq, {node("10"), node("2"), node("x"), node("1")}, {{proc(5, kEmu), "1"}},
       proc(10, kEmu), K::DecisionAssign, "2", "按顺序分配节点。"},
      {"numeric nodes full: x is last", seq, {node("10"), node("2"), node("x"), node("1")},
       {{proc(5, kEmu), "1"}, {proc(6, kEmu), "2"}, {proc(7, kEmu), "10"}}, proc(10, kEmu), K::DecisionAssign,
       "x", "按顺序分配节点。"},
      {"inherited non-targets do not count", settings(ProxyMode::ModeSequential, 2), {node("1"), node("2")},
       {{proc(5, kEmu), "1"}, {proc(6, "game.exe", 5), "1"}, {proc(7, "conhost.exe", 5), "1"}}, proc(10, kEmu),
       K::DecisionAssign, "1", "按顺序分配节点。"},
      {"two targets fill a node of two", settings(ProxyMode::ModeSequential, 2), {node("1"), node("2")},
       {{proc(5, kEmu), "1"}, {proc(6, "NoxVMHandle.exe"), "1"}}, proc(10, kEmu), K::DecisionAssign, "2",
       "按顺序分配节点。"},
      {"windows per node 0 means 1", settings(ProxyMode::ModeSequential, 0), {node("1"), node("2")},
       {{proc(5, kEmu), "1"}}, proc(10, kEmu), K::DecisionAssign, "2", "按顺序分配节点。"},
      {"windows per node 50 means 10", settings(ProxyMode::ModeSequential, 50), {node("1"), node("2")},
       {{proc(101, kEmu), "1"}, {proc(102, kEmu), "1"}, {proc(103, kEmu), "1"}, {proc(104, kEmu), "1"},
        {proc(105, kEmu), "1"}, {proc(106, kEmu), "1"}, {proc(107, kEmu), "1"}, {proc(108, kEmu), "1"},
        {proc(109, kEmu), "1"}, {proc(110, kEmu), "1"}},
       proc(20, kEmu), K::DecisionAssign, "2", "按顺序分配节点。"},
      {"no node, block", seq, {}, {}, proc(10, kEmu), K::DecisionBlock, "", "没有可用节点，严格阻断本地 IP。"},
      {"no node, ignore", settings(ProxyMode::ModeSequential, 1, false), {node("1")}, {{proc(5, kEmu), "1"}},
       proc(10, kEmu), K::DecisionIgnore, "", "没有可用节点。"},
      {"unknown mode behaves sequentially", settings(static_cast<ProxyMode>(7)), {node("3")}, {}, proc(10, kEmu),
       K::DecisionAssign, "3", "按顺序分配节点。"},
      {"expires today is usable", seq, {node("1", "", true, "", kToday)}, {}, proc(10, kEmu), K::DecisionAssign,
       "1", "按顺序分配节点。"},
      {"expired yesterday is not", seq, {node("1", "", true, "", kYesterday)}, {}, proc(10, kEmu),
       K::DecisionBlock, "", "没有可用节点，严格阻断本地 IP。"},
      {"failed health is not a candidate", seq, {node("1", "", true, "连接超时"), node("2", "", true, " 正常 ")}, {},
       proc(10, kEmu), K::DecisionAssign, "2", "按顺序分配节点。"},
      {"untested health is usable", seq, {node("1", "", true, "未检测")}, {}, proc(10, kEmu), K::DecisionAssign,
       "1", "按顺序分配节点。"},
      {"custom list, empty: nothing is a target", settings(ProxyMode::ModeCustomProcesses), {node("1")}, {},
       proc(10, kEmu), K::DecisionIgnore, "", "不是目标进程或已代理进程的子进程。"},
      {"custom list names the process", settings(ProxyMode::ModeCustomProcesses, 1, true, {"game"}), {node("1")},
       {}, proc(10, "GAME.EXE"), K::DecisionAssign, "1", "按顺序分配节点。"},
      {"custom list, inherited child still follows", settings(ProxyMode::ModeCustomProcesses), {node("1")},
       {{proc(5, kEmu), "1"}}, proc(10, "x.exe", 5), K::DecisionAssign, "1", "继承父进程节点。"},
      {"number: MuMuPlayer-12.0-3 is instance 3", num, {node("1", "12"), node("2", "3")}, {},
       proc(10, kEmu, 1, mumuLine("MuMuPlayer-12.0-3")), K::DecisionAssign, "2", "绑定模拟器编号 3。"},
      {"number: leidian5 matches 1-5, not 15", num, {node("1", "15"), node("2", "1-5"), node("3", "4,5;6")}, {},
       proc(10, "LdBoxHeadless.exe", 1, mumuLine("leidian5")), K::DecisionAssign, "2", "绑定模拟器编号 5。"},
      {"number: 4,5;6 matches 5", num, {node("1", "15"), node("3", "4,5;6")}, {},
       proc(10, "LdBoxHeadless.exe", 1, mumuLine("leidian5")), K::DecisionAssign, "3", "绑定模拟器编号 5。"},
      {"number: only a full node lists it, block", num, {node("1", "5"), node("2", "5")}, {{proc(5, kEmu), "1"}},
       proc(10, kEmu, 1, mumuLine("leidian5")), K::DecisionBlock, "", "找不到对应的模拟器编号节点。"},
      {"number: only a full node lists it, ignore", numNoBlock, {node("1", "5"), node("2")},
       {{proc(5, kEmu), "1"}}, proc(10, kEmu, 1, mumuLine("leidian5")), K::DecisionIgnore, "",
       "找不到对应的模拟器编号节点。"},
      {"number: none in the command line", num, {node("1", "1")}, {}, proc(10, kEmu), K::DecisionBlock, "",
       "找不到对应的模拟器编号节点。"},
      {"number: listed only by an unusable node", num, {node("1", "5", false)}, {},
       proc(10, kEmu, 1, mumuLine("leidian5")), K::DecisionBlock, "", "找不到对应的模拟器编号节点。"},
      {"MuMu Nx: unlisted number takes capacity order", num, {node("4", "9"), node("3", "8")},
       {{proc(5, kEmu), "3"}}, proc(10, "MuMuNxDevice.exe", 1, "MuMuNxDevice.exe -v 2"), K::DecisionAssign, "4",
       "MuMu Nx 引擎按容量顺序分配节点。"},
      {"MuMu Nx: listed number binds", num, {node("4", "9"), node("3", "2")}, {},
       proc(10, "MuMuNxDevice.exe", 1, "MuMuNxDevice.exe -v 2"), K::DecisionAssign, "3", "绑定模拟器编号 2。"},
      {"MuMu Nx: all full", num, {node("4")}, {{proc(5, kEmu), "4"}},
       proc(10, "MuMuNxDevice.exe", 1, "-v 2"), K::DecisionBlock, "", "找不到对应的模拟器编号节点。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AllocationEngine engine;
    // The node committed here is a fresh, enabled one. Decide must judge the entry of the same id
    // in c.nodes, or a parent's disabled node would still be inherited.
    for (const auto& [p, id] : c.committed) engine.Commit(p, node(id), 5);
    const auto before = engine.Assignments().size();
    Decision d = engine.Decide(c.process, c.settings, c.nodes, c.today);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.node ? d.node->id : "", c.nodeId);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(engine.Assignments().size(), before) << "Decide never changes the table";
  }
}

TEST(AllocationEngine, CommittingFillsNodesInIdOrder) {
  AllocationEngine engine;
  const std::vector<NodeRecord> nodes = {node("10"), node("2"), node("x"), node("1")};
  std::vector<std::string> order;
  for (int64_t pid = 100; pid < 105; ++pid) {
    auto p = proc(pid, kEmu);
    Decision d = engine.Decide(p, settings(), nodes, kToday);
    if (d.kind != DecisionKind::DecisionAssign) {
      order.push_back(d.kind == DecisionKind::DecisionBlock ? "block" : "ignore");
      continue;
    }
    order.push_back(d.node->id);
    // Without this call the table would stay empty and each process would be offered node 1. With
    // it, four nodes of one place are used up and the fifth process is blocked.
    engine.Commit(p, *d.node, 0);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "10", "x", "block"}));
}

TEST(AllocationEngine, TableOperations) {
  AllocationEngine engine;
  auto p = proc(42, kEmu, 7);
  engine.Commit(p, node("3"), 12);
  engine.UpdateTraffic(42, 100, 200, true, "");
  // The pid alone is enough for a lookup, unlike for Remove.
  auto a = engine.FindByPID(42);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (AssignmentSnapshot{{42, 42000}, 7, kEmu, "3", 100, 200, "已代理", 12, ""}));

  engine.Commit(p, node("4"), 9, "恢复后已代理");  // replaced whole, counters restart
  a = engine.FindByPID(42);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (AssignmentSnapshot{{42, 42000}, 7, kEmu, "4", 0, 0, "恢复后已代理", 9, ""}));
  EXPECT_EQ(engine.Assignments().size(), 1u);

  EXPECT_FALSE(engine.FindByPID(43));
  // Pid and creation time must both match, so a late removal for an old process cannot drop the
  // entry of a new one that got the same pid.
  EXPECT_FALSE(engine.Remove({42, 1}));
  auto removed = engine.Remove({42, 42000});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->nodeId, "4");
  EXPECT_TRUE(engine.Assignments().empty());
  engine.UpdateTraffic(42, 1, 1, true, "");  // no entry: nothing happens
  EXPECT_TRUE(engine.Assignments().empty());
}

// An established connection gives 已代理 even beside an error, and that state then survives later
// updates without a connection. From any other state in the table, a non-blank error gives 代理连接失败
// and a blank one 等待网络连接, so a failure clears once its error does. The comparison is exact: 启动后已代理
// does not count as 已代理 and falls back to waiting.
TEST(AllocationEngine, UpdateTrafficStates) {
  struct Case {
    std::optional<std::string> initial;
    bool established;
    std::string lastError;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, false, "", "等待网络连接"},
      {std::nullopt, false, "  ", "等待网络连接"},
      {std::nullopt, false, "dial tcp: refused", "代理连接失败"},
      {std::nullopt, true, "dial tcp: refused", "已代理"},
      {"已代理", false, "", "已代理"},
      {"已代理", false, "reset", "已代理"},
      {"代理连接失败", false, "", "等待网络连接"},
      {"启动后已代理", false, "", "等待网络连接"},
  };
  for (const auto& c : cases) {
    AllocationEngine engine;
    engine.Commit(proc(1, kEmu), node("1"), 0, c.initial);
    engine.UpdateTraffic(1, 5, 6, c.established, c.lastError);
    auto a = engine.FindByPID(1);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->state, c.want) << c.initial.value_or("(default)") << " / " << c.lastError;
    // The error itself reaches the client beside the state, blanks trimmed.
    EXPECT_EQ(a->lastError, c.lastError == "  " ? "" : c.lastError);
    EXPECT_EQ(a->bytesSent, 5);
    EXPECT_EQ(a->bytesReceived, 6);
  }
}

// The disabled 3 is dropped. 07 and 7 have the same value and keep their list order, as do b and
// a, which are not numbers. Those two also come before 2147483647, so a non-numeric id does not
// sort behind the largest 32-bit one.
TEST(NodeUsability, EligibleSortedKeepsListOrderAmongEqualKeys) {
  const std::vector<NodeRecord> nodes = {node("b"),   node("07"), node("3", "", false), node("7"),
                                         node("a"),   node("2"),  node("2147483647"),   node("-1"),
                                         node("+5")};
  std::vector<std::string> ids;
  for (const auto& n : eligibleSorted(nodes, kToday)) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"-1", "2", "+5", "07", "7", "b", "a", "2147483647"}));
}

// Decide and Commit are separate calls, and another thread can commit between them. The test
// therefore makes no claim about node limits and checks only which entries remain.
TEST(AllocationEngine, ConcurrentUseKeepsTheTableConsistent) {
  AllocationEngine engine;
  const std::vector<NodeRecord> nodes = {node("1"), node("2"), node("3")};
  const auto s = settings(ProxyMode::ModeSequential, 10);
  {
    // The threads join when this block ends, so the last check sees a table that no one is
    // changing.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          // Each thread has its own pid range, such as 2000 to 2299 for t = 2, so threads share
          // the table but not an entry.
          auto p = proc(t * 1000 + i, kEmu);
          Decision d = engine.Decide(p, s, nodes, kToday);
          // A decision without a node commits nothing, so the update and removal below may meet a
          // missing entry and must cope with it.
          if (d.node) engine.Commit(p, *d.node, 0);
          engine.UpdateTraffic(p.processId, i, i, i % 2 == 0, "");
          (void)engine.FindByPID(p.processId);
          if (i % 3 == 0) (void)engine.Remove({p.processId, p.creationTimeUtcTicks});
          (void)engine.Assignments();
        }
      });
  }
  // The remainder by 1000 gives back i. Entries whose i is a multiple of 3 were removed by their
  // own thread after the commit.
  for (const auto& a : engine.Assignments()) EXPECT_NE(a.process.processId % 1000 % 3, 0);
}

}  // namespace
}  // namespace zundra
