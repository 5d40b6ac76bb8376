// The configuration and activation commands and the handling of process starts and stops, as a
// desktop client and a user's machine drive them: the real service program as a child process,
// the real pipe, a scripted proxy host that records what it was told, and real child processes
// named like emulators.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/service_pipe_client.h"
#include "common/ids.h"
#include "contracts/framing.h"
#include "contracts/host_protocol.h"
#include "platform/process.h"
#include "support/child_program.h"
#include "support/log_reader.h"
#include "support/process_probe.h"
#include "support/service_run.h"
#include "support/temp_dir.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ChildProgram;
using testing::eventually;
using testing::TempDir;

using testing::kEmulator;
using testing::kGenerous;
using testing::node;
using testing::ServiceRun;

// Each test starts its own ServiceRun, sends commands through it and compares what comes back with
// what happened outside: the answer and its snapshot, the requests recorded by the proxy host, the
// log, the stored files or the state of real processes. Where a test needs proxying, nodes and
// settings are saved first, Activate follows, and emulators are started after that. The service
// notices a process start on its own time, so those effects are polled with eventually or
// eventuallyHostGot. Effects of a command on the proxy host are read straight after its answer, so
// they must be complete by then.
TEST(ServiceCommands, SaveNodesNormalizesKeepsPasswordsOutOfTheFilesAndSurvivesARestart) {
  ServiceRun run;
  ASSERT_TRUE(run.connected());
  NodeRecord first = node("", 1080, "pw-only-in-memory-1");
  first.host = "  127.0.0.1 ";
  first.username = " alice ";
  ServiceResponse answer = run.saveNodes({first, node("7", 1081, "pw-only-in-memory-2")});
  ASSERT_TRUE(answer.success) << answer.message;
  EXPECT_EQ(answer.message, "节点已保存。");
  ASSERT_TRUE(answer.snapshot);
  ASSERT_EQ(answer.snapshot->nodes.size(), 2u);
  EXPECT_EQ(answer.snapshot->nodes[0].id, "8") << "a missing id is numbered above the largest kept one";
  EXPECT_EQ(answer.snapshot->nodes[0].host, "127.0.0.1");
  EXPECT_EQ(answer.snapshot->nodes[0].username, "alice");
  // Six groups of two hex digits with five separators make 6 * 2 + 5 = 17 characters.
  EXPECT_EQ(answer.snapshot->nodes[0].macAddress.size(), 17u);

  // The service is stopped before its files are searched, so that whatever it writes while closing
  // is covered as well.
  run.stop();
  // SQLite can keep recent writes in the -wal file before they reach the main one, so both are
  // searched.
  for (const std::string file : {"zundra.db", "zundra.db-wal"}) {
    // The text searched for is the shared beginning of both passwords, so one search covers the
    // endings -1 and -2. It finds plain text only.
    EXPECT_EQ(testing::readFile(run.data.file(file)).find("pw-only-in-memory"), std::string::npos) << file;
  }
  EXPECT_EQ(run.log().find("pw-only-in-memory"), std::string::npos);

  run.start();
  ASSERT_TRUE(run.connected());
  std::vector<NodeRecord> kept = run.snapshot().nodes;
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "7") << "stored nodes come back ordered by id";
  EXPECT_EQ(kept[1].id, "8");
  // Index 0 of the answer and index 1 here are the same node: the answer kept the order of the
  // request, while the reload sorts "7" before "8". Equal addresses show that the address was
  // stored and not made anew at the start.
  EXPECT_EQ(kept[1].macAddress, answer.snapshot->nodes[0].macAddress);
}

TEST(ServiceCommands, BadInputIsRefusedWithItsErrorAndNothingIsStored) {
  ServiceRun run;
  ASSERT_TRUE(run.connected());
  // One good node is stored before the refusals, so the snapshot at the end can show both that it
  // survived and that nothing was added to it.
  ASSERT_TRUE(run.saveNodes({node("1", 1080, "a")}).success);
  NodeRecord badPort = node("", 0, "b");
  NodeRecord twin = node("", 1080, "c");  // same host, port and user name as node 1
  struct Case {
    const char* name;
    // Empty for the cases that send their command without adding any data to the request.
    std::function<void(ServiceRequest&)> fill;
    ServiceCommand command;
    const char* code;
    const char* message;
  };
  // The position in the messages counts from 1. In both node cases the entry at index 1 is at
  // fault, so the text names node 2. The entry ahead of it is valid on purpose, to show that a
  // good node does not get stored when a later one is refused.
  const Case cases[] = {
      {"no nodes", {}, ServiceCommand::SaveNodes, "INVALID_NODES", "缺少节点数据。"},
      {"bad port", [&](ServiceRequest& r) { r.nodes = {node("2", 1090, "x"), badPort}; }, ServiceCommand::SaveNodes,
       "INVALID_NODES", "第 2 个节点地址或端口无效。"},
      {"duplicate node", [&](ServiceRequest& r) { r.nodes = {node("1", 1080, "x"), twin}; }, ServiceCommand::SaveNodes,
       "INVALID_NODES", "第 2 个节点重复。"},
      {"no settings", {}, ServiceCommand::SaveSettings, "INVALID_SETTINGS", "缺少设置。"},
      {"unknown command", {}, static_cast<ServiceCommand>(99), "UNKNOWN_COMMAND", "未知命令。"},
  };
  // All of these requests are well formed, so even the unknown command 99 gets an answer with an
  // error code. The malformed ones further down get none.
  for (const Case& c : cases) {
    ServiceResponse answer = run.call(c.command, c.fill);
    EXPECT_FALSE(answer.success) << c.name;
    EXPECT_EQ(answer.errorCode, c.code) << c.name;
    EXPECT_EQ(answer.message, c.message) << c.name;
  }

  // Requests the pipe cannot read end the connection unanswered.
  for (const std::string& raw : {std::string(R"({"version":1,"requestId":"w","command":2,"settings":{"windowsPerNode":"5"}})"),
                                 std::string(R"({"version":1,"requestId":"n","command":1,"nodes":[{"port":"1"}]})")}) {
    // Each raw request gets a connection of its own, because the service ends the connection after
    // it.
    auto pipe = platform::ConnectPipe(ServicePipeName, 5s);
    ASSERT_TRUE(pipe.ok());
    // The frame itself is correct and the JSON parses. What makes the request unreadable is a
    // number sent as a string, "5" or "1".
    ASSERT_TRUE(WriteFrame(**pipe, raw).ok());
    ServiceResponse none;
    EXPECT_FALSE(ReadMessage(**pipe, none).ok()) << raw;
  }
  {
    auto pipe = platform::ConnectPipe(ServicePipeName, 5s);
    ASSERT_TRUE(pipe.ok());
    // The length is read with the lowest byte first: 01 00 40 00 is 0x00400001, or 4 * 1048576 + 1
    // = 4194305. No body follows, so the refusal has to come from the length alone.
    std::string header = {'\x01', '\x00', '\x40', '\x00'};  // 4 MiB + 1
    (void)(*pipe)->write(std::span(reinterpret_cast<const uint8_t*>(header.data()), header.size()));
    ServiceResponse none;
    EXPECT_FALSE(ReadMessage(**pipe, none).ok());
  }

  // Node "2" on port 1090 from the bad port case is absent, so a list is stored whole or not at
  // all. The value 1 also shows that the string "5" was not converted and saved.
  ServiceSnapshot after = run.snapshot();
  ASSERT_EQ(after.nodes.size(), 1u);
  EXPECT_EQ(after.nodes[0].id, "1");
  EXPECT_EQ(after.settings.windowsPerNode, 1) << "the stored default";
}

TEST(ServiceCommands, SaveSettingsClampsCleansAndNeverSwitchesActivation) {
  ServiceRun run;
  ASSERT_TRUE(run.connected());
  struct Case {
    int64_t windows;
    int64_t stored;
  };
  // The stored value is held between 1 and 10: 0 is raised to 1, 11 is lowered to 10, and 5 passes
  // unchanged.
  for (Case c : {Case{0, 1}, Case{11, 10}, Case{5, 5}}) {
    ProfileSettings wanted;
    wanted.mode = ProxyMode::ModeCustomProcesses;
    wanted.windowsPerNode = c.windows;
    // The first entry loses its folder but keeps its case. "player.exe" is the same name when case
    // is ignored, so it is dropped and the first spelling stays. "  nox " is trimmed and gains
    // ".exe". The empty entry and the bare ".exe" leave no name and are dropped. Two of the five
    // remain, in their original order.
    wanted.customProcessNames = {"C:\\Emu\\Player.EXE", "player.exe", "  nox ", "", ".exe"};
    wanted.isActive = true;
    ServiceResponse answer = run.saveSettings(wanted);
    ASSERT_TRUE(answer.success) << answer.message;
    EXPECT_EQ(answer.message, "设置已保存。");
    ASSERT_TRUE(answer.snapshot);
    EXPECT_EQ(answer.snapshot->settings.windowsPerNode, c.stored);
    EXPECT_EQ(answer.snapshot->settings.customProcessNames, (std::vector<std::string>{"Player.EXE", "nox.exe"}));
    EXPECT_FALSE(answer.snapshot->settings.isActive) << "only Activate switches proxying on";
  }
  EXPECT_EQ(run.hostRequests().size(), 0u) << "no proxy host while inactive";
}

// Proxying on with one node: a new emulator is assigned and the proxy host told its node; its
// exit withdraws the assignment.
TEST(ServiceCommands, AnEmulatorStartedAfterActivationIsAssignedAndItsExitWithdrawn) {
  ServiceRun run;
  ASSERT_TRUE(run.connected());
  ASSERT_TRUE(run.saveNodes({node("1", 1080, "pw-1")}).success);
  ServiceResponse activated = run.call(ServiceCommand::Activate);
  ASSERT_TRUE(activated.success) << activated.errorCode << " " << activated.message;
  EXPECT_EQ(activated.message, "代理监听已启用。");
  ASSERT_TRUE(activated.snapshot);
  EXPECT_TRUE(activated.snapshot->settings.isActive);
  EXPECT_EQ(activated.snapshot->health.message, "代理监听已启用。");
  // hostGot does not wait, so the policy must have reached the proxy host before Activate was
  // answered.
  auto policy = run.hostGot(ProxyHostCommand::SetPolicy);
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->targetProcessNames.size(), 23u) << "the built-in list without its two case twins";

  auto emulator = run.startEmulator();
  ASSERT_NE(emulator, nullptr);
  // Taken before the kill, because the checks after the process has gone still look it up by this
  // id.
  const int64_t pid = emulator->pid();
  // The new process is found by a scan, so the test has to wait for the request. The next line
  // dereferences the result and relies on this assertion.
  ASSERT_TRUE(run.eventuallyHostGot(ProxyHostCommand::AddAssignment, pid)) << run.log();
  ProxyHostRequest add = *run.hostGot(ProxyHostCommand::AddAssignment, pid);
  EXPECT_EQ(add.host, "127.0.0.1");
  EXPECT_EQ(add.port, 1080);
  EXPECT_EQ(add.username, "user");
  EXPECT_EQ(add.password, "pw-1");
  EXPECT_EQ(add.protocol, "socks5");
  // Telling the proxy host and showing the assignment in the snapshot are separate steps, so the
  // second is polled too.
  ASSERT_TRUE(eventually([&] { return run.assignmentOf(pid).has_value(); }));
  EXPECT_EQ(run.assignmentOf(pid)->nodeId, "1");
  EXPECT_EQ(run.assignmentOf(pid)->state, "等待网络连接");
  EXPECT_NE(run.log().find("[INFO] PID=" + std::to_string(pid) + " 在 "), std::string::npos);

  // The kill is followed by wait() because a killed child stays in the process table as a zombie
  // under its id until its parent, here the test, has collected it.
  emulator->kill();
  (void)emulator->wait();
  EXPECT_TRUE(run.eventuallyHostGot(ProxyHostCommand::RemoveAssignment, pid));
  EXPECT_TRUE(eventually([&] { return !run.assignmentOf(pid).has_value(); }));
}

// An emulator's helper process (not a target by its own name) follows the emulator onto its node.
TEST(ServiceCommands, AChildOfAnAssignedEmulatorGetsItsNode) {
  ServiceRun run;
  ASSERT_TRUE(run.connected());
  ASSERT_TRUE(run.saveNodes({node("1", 1080, "pw")}).success);
  ASSERT_TRUE(run.call(ServiceCommand::Activate).success);
  // The parent carries an emulator's name and is told to spawn a process from
  // ZUNDRA_PROCESS_HELPER, whose own name is not a target.
  auto emulator = testing::startProcessHelperNamed(run.programs.str(), kEmulator, {"spawn", "1", ZUNDRA_PROCESS_HELPER});
  ASSERT_NE(emulator, nullptr);
  ASSERT_EQ(emulator->readLine(), "ready");
  std::optional<AssignmentSnapshot> child;
  ASSERT_TRUE(eventually([&] {
    // The test does not know the child's id, so it finds the child by its parent id and keeps a
    // copy for the checks after the polling.
    for (const AssignmentSnapshot& a : run.snapshot().assignments) {
      if (a.parentProcessId == emulator->pid()) child = a;
    }
    return child.has_value();
  })) << run.log();
  EXPECT_EQ(child->nodeId, "1");
  // No wait is needed here: once the snapshot shows the assignment, the proxy host must already
  // have been told.
  EXPECT_TRUE(run.hostGot(ProxyHostCommand::AddAssignment, child->process.processId));
  // The whole tree is ended, since killing just the emulator would leave its child running.
  platform::KillTree(emulator->pid());
}

TEST(ServiceCommands, ACustomTargetNameIsAssignedToo) {
  ServiceRun run;
  ASSERT_TRUE(run.connected());
  ProfileSettings custom;
  custom.mode = ProxyMode::ModeCustomProcesses;
  // Two places on the single node leave room for the emulator beside "mygame". If it stays
  // unassigned, the reason is its name and not a full node.
  custom.windowsPerNode = 2;
  custom.customProcessNames = {"mygame"};
  ASSERT_TRUE(run.saveSettings(custom).success);
  ASSERT_TRUE(run.saveNodes({node("1", 1080, "pw")}).success);
  ASSERT_TRUE(run.call(ServiceCommand::Activate).success);
  auto game = run.startEmulator("mygame");
  ASSERT_NE(game, nullptr);
  EXPECT_TRUE(run.eventuallyHostGot(ProxyHostCommand::AddAssignment, game->pid())) << run.log();
  auto emulator = run.startEmulator();
  ASSERT_NE(emulator, nullptr);
  // An absence cannot be polled for, so the test waits a fixed time. "mygame" was assigned before
  // this, which proves that the service is scanning and that the silence means something.
  std::this_thread::sleep_for(600ms);  // three scans
  EXPECT_FALSE(run.hostGot(ProxyHostCommand::AddAssignment, emulator->pid())) << "not a target under this list";
}

TEST(ServiceCommands, NodeChangesWithdrawOrUpdateRunningAssignmentsAndDeactivateClosesEverything) {
  ServiceRun run;
  ASSERT_TRUE(run.connected());
  ProfileSettings settings;
  // With one process per node and two nodes, the two emulators have to land on different nodes.
  settings.windowsPerNode = 1;
  ASSERT_TRUE(run.saveSettings(settings).success);
  ASSERT_TRUE(run.saveNodes({node("1", 1080, "old"), node("2", 1081, "two")}).success);
  ASSERT_TRUE(run.call(ServiceCommand::Activate).success);
  auto first = run.startEmulator();
  ASSERT_NE(first, nullptr);
  // The first emulator must hold its node before the second starts, so that each assignment is
  // settled when the node ids are read.
  ASSERT_TRUE(eventually([&] { return run.assignmentOf(first->pid()).has_value(); }));
  auto second = run.startEmulator();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(eventually([&] { return run.assignmentOf(second->pid()).has_value(); }));
  // The test does not assume which node is chosen first; the ids and ports below follow from what
  // the service picked.
  const std::string firstNode = run.assignmentOf(first->pid())->nodeId;
  const std::string otherNode = firstNode == "1" ? "2" : "1";
  const int64_t keptPid = first->pid();
  const int64_t closedPid = second->pid();

  // The first process's node gets a new password; the second's node is gone.
  NodeRecord changed = firstNode == "1" ? node("1", 1080, "new") : node("2", 1081, "new");
  // The saved list replaces the old one, so sending one node removes the other. If the first
  // process sits on node 1, the list holds node 1 with password "new", and node 2 disappears
  // together with its process.
  ServiceResponse saved = run.saveNodes({changed});
  ASSERT_TRUE(saved.success) << saved.message;
  EXPECT_TRUE(testing::endsWithin(closedPid)) << "its node is gone: closed";
  EXPECT_TRUE(run.hostGot(ProxyHostCommand::RemoveAssignment, closedPid));
  std::optional<ProxyHostRequest> update;
  // A changed node is announced by another AddAssignment for the same process. The loop overwrites
  // its result and so ends with the latest request; the earlier one still carries the old
  // password.
  for (const ProxyHostRequest& r : run.hostRequests()) {
    if (r.command == ProxyHostCommand::AddAssignment && r.processId == keptPid) update = r;
  }
  ASSERT_TRUE(update);
  EXPECT_EQ(update->password, "new");
  EXPECT_TRUE(run.assignmentOf(keptPid).has_value()) << "a changed node keeps its processes";
  EXPECT_FALSE(run.assignmentOf(closedPid).has_value());
  (void)otherNode;

  ServiceResponse off = run.call(ServiceCommand::Deactivate);
  ASSERT_TRUE(off.success) << off.message;
  // The count is 1 because the second process was already closed when its node was removed.
  EXPECT_EQ(off.message, "已关闭 1 个游戏进程并停止全部代理线程。");
  EXPECT_TRUE(testing::endsWithin(keptPid));
  EXPECT_TRUE(run.hostGot(ProxyHostCommand::Shutdown));
  ASSERT_TRUE(off.snapshot);
  EXPECT_FALSE(off.snapshot->settings.isActive);
  EXPECT_TRUE(off.snapshot->assignments.empty());
  EXPECT_EQ(off.snapshot->health.message, "监听已停止，代理核心已退出。");
}

// The proxy host cannot take an assignment: the process is frozen and waits as pending;
// Deactivate resumes and closes it.
TEST(ServiceCommands, ARefusedAssignmentSuspendsTheProcessUntilDeactivateClosesIt) {
  // In this mode the proxy host still starts, so Activate succeeds and the failure shows up only
  // when a process is to be assigned.
  ServiceRun run(ServiceRun::Environment{{"FAKE_PROXY_HOST_MODE", "add-fails"}});
  ASSERT_TRUE(run.connected());
  ASSERT_TRUE(run.saveNodes({node("1", 1080, "pw")}).success);
  ASSERT_TRUE(run.call(ServiceCommand::Activate).success);
  auto emulator = run.startEmulator();
  ASSERT_NE(emulator, nullptr);
  const int64_t pid = emulator->pid();
  // 'T' is the state Linux reports for a process stopped by a signal.
  ASSERT_TRUE(eventually([&] { return testing::procState(pid) == 'T'; })) << run.log();
  EXPECT_NE(run.log().find("[WARN] PID=" + std::to_string(pid) + " 分配失败，已暂停等待恢复。\n分配被拒绝\n"),
            std::string::npos)
      << run.log();
  // A process waiting for the proxy host stays in the snapshot, told apart from a served one by
  // its state text.
  auto shown = run.assignmentOf(pid);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->state, "等待代理核心恢复");

  // The frozen process counts as closed just as a running one does, hence 1.
  ServiceResponse off = run.call(ServiceCommand::Deactivate);
  EXPECT_EQ(off.message, "已关闭 1 个游戏进程并停止全部代理线程。");
  EXPECT_TRUE(testing::endsWithin(pid));
}

// Proxying switched on while the proxy host cannot start: the answer says so, the settings stay
// active, and a target process with no node to serve it is blocked and frozen.
TEST(ServiceCommands, WithTheProxyHostDownABlockedProcessIsFrozen) {
  TempDir elsewhere;
  // The path lies in a fresh temporary folder where nothing has been created, so the start of the
  // proxy host must fail.
  ServiceRun run(ServiceRun::Environment{{"ZUNDRA2_PROXY_HOST", elsewhere.file("missing-proxy-host")}});
  ASSERT_TRUE(run.connected());
  ProfileSettings settings;
  settings.windowsPerNode = 1;
  settings.blockLocalIp = true;
  ASSERT_TRUE(run.saveSettings(settings).success);
  // No node has been saved in this test, which is why the blocked process below has an empty node
  // id.
  ServiceResponse activated = run.call(ServiceCommand::Activate);
  EXPECT_FALSE(activated.success);
  EXPECT_EQ(activated.errorCode, "PROXYHOST_START_FAILED");
  // The failed answer does not undo the activation. That is why the emulator started next is still
  // noticed and handled.
  EXPECT_TRUE(run.snapshot().settings.isActive);

  auto emulator = run.startEmulator();
  ASSERT_NE(emulator, nullptr);
  const int64_t pid = emulator->pid();
  ASSERT_TRUE(eventually([&] { return testing::procState(pid) == 'T'; })) << run.log();
  auto shown = run.assignmentOf(pid);
  ASSERT_TRUE(shown);
  // Only the beginning is compared; the text after the colon gives the reason and is left open.
  EXPECT_TRUE(shown->state.starts_with("已阻断：")) << shown->state;
  EXPECT_EQ(shown->nodeId, "");
  EXPECT_NE(run.log().find("[WARN] 阻断 PID=" + std::to_string(pid) + "："), std::string::npos);

  emulator->kill();
  (void)emulator->wait();
  EXPECT_TRUE(eventually([&] { return !run.assignmentOf(pid).has_value(); })) << "an exit forgets it";
}

// Only the socket reset here: switching IPv6 back on is tried only inside a private network
// namespace (network_repair_netns_test), never on this machine's interfaces.
TEST(ServiceCommands, RepairNetworkWithoutTheIPv6FlagLeavesTheMarker) {
  ServiceRun run;
  ASSERT_TRUE(run.connected());
  const std::string marker = run.data.file("ipv6-disabled.marker");
  testing::writeFile(marker, "ALL|eth0|2025-03-07T10:11:12Z");
  // The call passes no function to fill in the request, so the IPv6 flag stays unset. The command
  // must succeed and still leave the marker file in place.
  ServiceResponse answer = run.call(ServiceCommand::RepairNetwork);
  EXPECT_TRUE(answer.success) << answer.errorCode;
  EXPECT_EQ(answer.message, "网络修复已完成；Winsock 重置可能需要重启电脑后生效。");
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// A store that cannot be written: the answer says so and neither memory nor disk changes.
TEST(ServiceCommands, AFailedStoreWriteLeavesMemoryAndDiskInAgreement) {
  ServiceRun run;
  ASSERT_TRUE(run.connected());
  ASSERT_TRUE(run.saveNodes({node("1", 1080, "a")}).success);

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(run.data.file("zundra.db").c_str(), &holder), SQLITE_OK);
  // A second connection takes the write lock and keeps it, so every write the service tries before
  // the ROLLBACK fails.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  ServiceResponse refused = run.saveNodes({node("1", 1080, "a"), node("2", 1081, "b")});
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.errorCode, "SAVE_FAILED");
  ProfileSettings settings;
  // 7 lies within the accepted range of 1 to 10 and would be stored unchanged, so a leaked save
  // would show up as exactly 7 below.
  settings.windowsPerNode = 7;
  EXPECT_EQ(run.saveSettings(settings).errorCode, "SAVE_FAILED");
  // Activation has to store the active flag, so it fails with the same code as the two saves.
  EXPECT_EQ(run.call(ServiceCommand::Activate).errorCode, "SAVE_FAILED");
  // The lock has to go before the restart, because the new service opens the same database.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  // Memory is read from the service that saw the failed writes, and disk from a new process that
  // can know only what was stored. A difference between the two would mean that one had changed
  // without the other.
  ServiceSnapshot memory = run.snapshot();
  EXPECT_EQ(memory.nodes.size(), 1u);
  EXPECT_NE(memory.settings.windowsPerNode, 7);
  EXPECT_FALSE(memory.settings.isActive);
  run.stop();
  run.start();
  ASSERT_TRUE(run.connected());
  ServiceSnapshot disk = run.snapshot();
  EXPECT_EQ(disk.nodes.size(), 1u);
  EXPECT_EQ(disk.settings.windowsPerNode, memory.settings.windowsPerNode);
  EXPECT_FALSE(disk.settings.isActive);
}

}  // namespace
}  // namespace zundra
