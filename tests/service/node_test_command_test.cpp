// Command TestNodes over a runtime of real parts (store file, allocation engine, process
// tables) with a node test of the test's own, so that what runs meanwhile can be staged.
#include "service/node_test_command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "common/ids.h"
#include "service/node_store.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

namespace zundra {
namespace {

// The health text "未检测" marks a node that has not been tested. The staged test writes "正常"
// instead, so the assertions can tell tested nodes from untouched ones.
NodeRecord node(std::string id, bool enabled = true) {
  NodeRecord n;
  n.id = std::move(id);
  n.enabled = enabled;
  n.host = "127.0.0.1";
  n.port = 1080;
  n.protocol = "socks5";
  n.lastHealth = "未检测";
  return n;
}

// The third field follows the pid, so pid 11 gives 111 and pid 12 gives 112, and the two snapshots
// differ in more than the pid.
ProcessSnapshot process(int64_t pid) { return ProcessSnapshot{pid, 1, 100 + pid, "MuMuVMMHeadless.exe", ""}; }

// Every test succeeds with 42 ms; a test may be held until the test lets it go.
struct Bed {
  testing::TempDir dir;
  std::atomic<int> tested{0};
  std::promise<void> release;
  // A shared future, because several node tests can wait for the one release at the same time.
  std::shared_future<void> released = release.get_future().share();
  bool hold = false;
  // Declared last and so destroyed first. The node test inside the runtime uses the counter, the
  // future and the flag above through `this`, so those must outlive it.
  std::shared_ptr<ServiceRuntime> runtime;

  explicit Bed(std::vector<NodeRecord> nodes, bool holdTests = false) : hold(holdTests) {
    ServiceRuntimeParts parts = testing::runtimePartsIn(dir.str());
    // The lambda keeps a pointer to this Bed, so a Bed must stay where it was built and not be
    // copied or moved.
    parts.nodeTest = [this](std::stop_token, const NodeRecord& n) {
      // Counted before the wait, so a test that sees `tested` reach 2 knows that both node tests
      // have begun and are held or about to be.
      ++tested;
      if (hold) released.wait();
      NodeRecord out = n;
      out.lastHealth = "正常";
      out.lastLatencyMs = 42;
      out.region = "测试地区";
      return out;
    };
    // The nodes have to be in the store before the runtime is made, since `parts` is moved away on
    // the next line.
    EXPECT_TRUE(parts.store->SaveNodes(nodes).ok());
    auto made = NewServiceRuntime(std::move(parts));
    // If the runtime could not be made the pointer stays null, which is why each test asserts
    // `bed.runtime` before using it.
    if (made) runtime = *made;
  }
  ServiceResponse testNodes(std::vector<std::string> ids) {
    ServiceRequest request;
    request.requestId = newID();  // the dispatcher answers a repeated id from its cache
    request.command = ServiceCommand::TestNodes;
    request.nodeIds = std::move(ids);
    return runtime->handleRequest({}, request);
  }
};

TEST(NodeTestCommand, TestsTheNamedNodesOrAllAndStoresTheResults) {
  Bed bed({node("1"), node("2"), node("3")});
  ASSERT_TRUE(bed.runtime);

  // A list holding only unknown ids selects nothing. It must not be taken for the empty list,
  // which selects every node.
  ServiceResponse none = bed.testNodes({"nope"});
  EXPECT_TRUE(none.success);
  EXPECT_EQ(none.message, "已检测 0 个节点。");
  ASSERT_TRUE(none.snapshot);

  // The unknown id is not counted, so three ids give a message of 2 nodes. The snapshot still
  // lists all three nodes in stored order, whatever the order of the request.
  ServiceResponse some = bed.testNodes({"3", "1", "nope"});
  EXPECT_EQ(some.message, "已检测 2 个节点。");
  ASSERT_TRUE(some.snapshot);
  ASSERT_EQ(some.snapshot->nodes.size(), 3u);
  EXPECT_EQ(some.snapshot->nodes[0].lastHealth, "正常");
  // Node 2 was not named, so it keeps the health it was saved with.
  EXPECT_EQ(some.snapshot->nodes[1].lastHealth, "未检测");
  EXPECT_EQ(some.snapshot->nodes[2].lastLatencyMs, 42);

  ServiceResponse all = bed.testNodes({});
  EXPECT_EQ(all.message, "已检测 3 个节点。");
  // The three commands add up to 0 + 2 + 3 tests, so nodes 1 and 3 were tested again rather than
  // answered from earlier results.
  EXPECT_EQ(bed.tested, 5);

  // The results outlive the runtime.
  bed.runtime->Close();
  // A second store opened on the same database file reads what was written to disk, not what the
  // closed runtime held in memory.
  auto store = NewNodeStore(testing::loggerIn(bed.dir.str()), bed.dir.file("zundra.db"));
  ASSERT_TRUE(store.ok());
  auto loaded = (*store)->Load();
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->nodes.size(), 3u);
  for (const NodeRecord& n : loaded->nodes) {
    EXPECT_EQ(n.lastHealth, "正常") << n.id;
    EXPECT_EQ(n.region, "测试地区") << n.id;
  }
}

TEST(NodeTestCommand, ADisabledNodeLosesItsAssignmentsEvenWhenItsTestPassed) {
  Bed bed({node("on"), node("off", false)});
  ASSERT_TRUE(bed.runtime);
  AllocationEngine& allocator = bed.runtime->allocator();
  // Both assignments are put straight into the engine, the one to the disabled node included, so
  // the command starts with something to remove.
  allocator.Commit(process(11), node("on"), 0);
  allocator.Commit(process(12), node("off", false), 0);

  ServiceResponse answer = bed.testNodes({});
  EXPECT_TRUE(answer.success);
  ASSERT_TRUE(answer.snapshot);
  // The staged test reports "正常" for both nodes, so only the `enabled` flag can explain why the
  // assignment of pid 12 is gone while that of pid 11 stays.
  ASSERT_EQ(answer.snapshot->assignments.size(), 1u);
  EXPECT_EQ(answer.snapshot->assignments[0].nodeId, "on");
  EXPECT_FALSE(allocator.FindByPID(12).has_value());
}

TEST(NodeTestCommand, ANodeDeletedDuringItsTestStaysDeleted) {
  Bed bed({node("1"), node("2")}, /*holdTests=*/true);
  ASSERT_TRUE(bed.runtime);
  // The command blocks until the node tests are released, so it runs on another thread while this
  // one edits the list.
  auto running = std::async(std::launch::async, [&] { return bed.testNodes({}); });
  while (bed.tested < 2) std::this_thread::yield();

  ServiceRequest save;
  save.requestId = newID();
  save.command = ServiceCommand::SaveNodes;
  NodeRecord added = node("3");
  added.port = 1081;
  // The new list keeps node 1, drops node 2 and adds node 3, all while nodes 1 and 2 are still
  // being tested.
  save.nodes = std::vector<NodeRecord>{node("1"), added};
  ServiceResponse saved = bed.runtime->handleRequest({}, save);
  // The save has to finish while the tests are held. If it waited for the test command, the
  // release below would not be reached.
  ASSERT_TRUE(saved.success) << saved.errorCode << " " << saved.message;
  bed.release.set_value();

  ServiceResponse answer = running.get();
  ASSERT_TRUE(answer.snapshot);
  ASSERT_EQ(answer.snapshot->nodes.size(), 2u);
  EXPECT_EQ(answer.snapshot->nodes[0].id, "1");
  // Node 1 is in both lists and takes its result. Node 3 came too late to be tested, so it stays
  // "未检测".
  EXPECT_EQ(answer.snapshot->nodes[0].lastHealth, "正常");
  EXPECT_EQ(answer.snapshot->nodes[1].id, "3") << "node 2 was deleted meanwhile";
  EXPECT_EQ(answer.snapshot->nodes[1].lastHealth, "未检测");
}

}  // namespace
}  // namespace zundra
