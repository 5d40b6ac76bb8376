// The node test command's work apart from the runtime: which nodes, six at a time, a test that
// throws, and the merge into a list that changed meanwhile.
#include "service/node_tester.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/log_reader.h"
#include "support/temp_dir.h"

namespace zundra {
namespace {

using namespace std::chrono_literals;

// Healthy and enabled unless told otherwise, so each case spells out only what makes its node
// different.
NodeRecord node(const std::string& id, const std::string& health = "正常", bool enabled = true) {
  NodeRecord n;
  n.id = id;
  n.host = "127.0.0.1";
  n.port = 1080;
  n.enabled = enabled;
  n.lastHealth = health;
  return n;
}

// Ids run from "0" to count - 1 and equal the index, which lets a test check the order of the
// results from the id alone.
std::vector<NodeRecord> numbered(int count) {
  std::vector<NodeRecord> nodes;
  for (int i = 0; i < count; ++i) nodes.push_back(node(std::to_string(i)));
  return nodes;
}

TEST(NodeTester, WhichNodesARequestTests) {
  const auto nodes = std::vector<NodeRecord>{node("a"), node("b"), node("c")};
  const struct {
    const char* name;
    std::vector<std::string> ids;
    std::vector<std::string> tested;
  } cases[] = {
      {"no ids: every node", {}, {"a", "b", "c"}},
      {"list order, not request order", {"c", "a"}, {"a", "c"}},
      {"unknown ids ignored", {"x", "b"}, {"b"}},
      {"only unknown ids: none", {"x"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Ids are first resolved against the list, then the nodes are picked by walking the list. That
    // is why the request {"c", "a"} yields a, c.
    for (const auto& n : nodesToTest(nodes, requestedNodeIds(nodes, c.ids))) got.push_back(n.id);
    EXPECT_EQ(got, c.tested) << c.name;
  }
}

TEST(NodeTester, AtMostSixAtATimeResultsInOrder) {
  const auto nodes = numbered(30);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  auto test = [&](std::stop_token, const NodeRecord& n) {
    const int now = ++running;
    // Raises `most` to `now` without a lock. When another thread changes `most` first, the failed
    // exchange reloads `seen`, and the loop ends once `seen` is at least `now`. With most 3 and
    // now 5, a rival storing 4 causes one more try, a rival storing 6 ends it.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // The pause makes the tests overlap. Without it each could end before the next began, and the
    // peak might never reach six.
    std::this_thread::sleep_for(20ms);
    --running;
    NodeRecord tested = n;
    // The latency carries the id, so a result that lands in the wrong slot shows up as a wrong
    // number below.
    tested.lastLatencyMs = std::stoll(n.id);
    return tested;
  };
  const auto results = runNodeTests(std::stop_token(), nodes, test, nullptr);
  ASSERT_EQ(results.size(), nodes.size());
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].lastLatencyMs, static_cast<int64_t>(i));
  // Equality checks both sides: more than six would break the limit, fewer would mean that the
  // slots are not all used.
  EXPECT_EQ(most.load(), 6);
}

TEST(NodeTester, ATestThatThrowsIsRecordedAndLogged) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.str() + "/Logs");
  FileLogger log([&] { return dir.str() + "/Logs"; }, [] { return LocalTime{}; });
  auto nodes = numbered(3);
  // Node 1 starts with a latency and a region, so the test can show that a failure clears the
  // first and keeps the second.
  nodes[1].lastLatencyMs = 40;
  nodes[1].region = "日本";
  auto test = [](std::stop_token, const NodeRecord& n) -> NodeRecord {
    // Only the middle node throws. The results around it must still arrive, and the exception must
    // not leave runNodeTests.
    if (n.id == "1") throw std::runtime_error("boom");
    return n;
  };
  const auto results = runNodeTests(std::stop_token(), nodes, test, &log);
  EXPECT_EQ(results[1].lastHealth, "检测异常");
  EXPECT_FALSE(results[1].lastLatencyMs.has_value());
  EXPECT_EQ(results[1].region, "日本");
  EXPECT_EQ(results[0].lastHealth, "正常");
  EXPECT_NE(testing::readServiceLog(dir.str()).find("[WARN] 检测节点 1 时发生异常: boom"), std::string::npos);
}

TEST(NodeTester, MergeKeepsTheListAsItIsNow) {
  NodeRecord testedA = node("a", "连接超时");
  NodeRecord editedA = node("a");
  editedA.host = "edited.example";
  NodeRecord testedGone = node("gone", "正常");
  // The first argument is the list as it stands now, the second the tested copies. The first
  // decides which nodes exist: "gone" is not brought back, and "new" passes through untested.
  const auto merged = mergeTestedNodes({editedA, node("new", "未检测")}, {testedA, testedGone});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0], testedA) << "an edit made meanwhile is replaced by the tested copy";
  EXPECT_EQ(merged[1].id, "new");
  EXPECT_EQ(merged[1].lastHealth, "未检测");
}

TEST(NodeTester, UnusableTestedNodes) {
  // The date is passed in, so the outcome does not depend on the day the test runs. A node that
  // expires on the 15th is past its date on the 16th.
  const DateOnly today{2026, 12, 16};
  NodeRecord expired = node("expired");
  expired.expiresOn = DateOnly{2026, 12, 15};
  const std::vector<NodeRecord> current = {node("ok"), node("down", "无法连接"), node("off", "正常", false), expired,
                                           node("untested-down", "连接超时")};
  // Each of three nodes fails for its own reason: "down" by health, "off" by being disabled
  // although healthy, "expired" by date although healthy. "untested-down" is unhealthy too, but it
  // is not among the tested ids and so must not be returned.
  const auto failed = unusableTestedNodeIds(current, {"ok", "down", "off", "expired"}, today);
  EXPECT_EQ(failed, (std::set<std::string>{"down", "expired", "off"}));
}

}  // namespace
}  // namespace zundra
