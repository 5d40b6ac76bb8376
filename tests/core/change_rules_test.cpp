/*
 * Checks the lookup of a usable node by id, the comparison of two lists of target names, and the
 * broad test for emulator process names. The functions keep no state here: each result follows
 * from the arguments, with the date passed in as well.
 */
#include "core/change_rules.h"

#include <gtest/gtest.h>

namespace zundra {
namespace {

NodeRecord node(std::string id, bool enabled = true, std::string health = "", std::optional<DateOnly> expires = {}) {
  NodeRecord n;
  n.id = std::move(id);
  n.enabled = enabled;
  n.lastHealth = std::move(health);
  n.expiresOn = expires;
  n.host = "127.0.0.1";
  n.port = 1080;
  return n;
}

TEST(ChangeRules, FindUsableNodeTakesTheFirstUsableNodeOfThatExactId) {
  const DateOnly today{2025, 3, 7};
  // Nodes 1 to 3 fail for different reasons: disabled, failed health and expired the day before.
  // Id 7 occurs twice with the disabled one first, so the search must go on after an unusable
  // match.
  std::vector<NodeRecord> nodes = {node("1", false),      node("2", true, "超时"),  node("3", true, "", DateOnly{2025, 3, 6}),
                                   node("4", true, "正常"), node("5", true, "未检测"), node("6", true, "", today),
                                   node("7", false),      node("7", true, " 正常 ")};
  struct Case {
    const char* id;
    bool found;
  };
  // Ids are compared as text, so 04 does not find node 4.
  for (Case c : {Case{"1", false}, Case{"2", false}, Case{"3", false}, Case{"4", true}, Case{"5", true},
                 Case{"6", true}, Case{"7", true}, Case{"04", false}, Case{"", false}, Case{"9", false}}) {
    auto found = findUsableNode(nodes, c.id, today);
    EXPECT_EQ(found.has_value(), c.found) << c.id;
    if (found) {
      EXPECT_EQ(found->id, c.id);
    }
  }
  EXPECT_TRUE(findUsableNode(nodes, "7", today)->enabled) << "the disabled twin is passed over";
}

TEST(ChangeRules, SameTargetsIgnoresCaseAndOrderButNotLength) {
  using L = std::vector<std::string>;
  EXPECT_TRUE(sameTargets(L{"A.exe", "b.EXE"}, L{"B.exe", "a.exe"}));
  EXPECT_TRUE(sameTargets(L{}, L{}));
  EXPECT_FALSE(sameTargets(L{"a.exe"}, L{"a.exe", "a.exe"}));
  // Equal length is not enough, and neither is each left name occurring on the right: repeats are
  // matched one for one.
  EXPECT_FALSE(sameTargets(L{"a.exe", "a.exe"}, L{"a.exe", "b.exe"}));
  // No .exe is added for the comparison, so both lists need the same name form beforehand.
  EXPECT_FALSE(sameTargets(L{"a.exe"}, L{"a"}));
}

TEST(ChangeRules, EmulatorFamilyNamesAreTheOnesWorthLogging) {
  // Part of a name is enough in any case, and no extension is needed, as xHeadLess shows.
  for (const char* name : {"MuMuVMMHeadless.exe", "NEMU.exe", "Nox.exe", "ldboxheadless.exe", "VBoxSVC.exe",
                           "xHeadLess", "qemu-system.exe", "HD-Player.exe", "AndroidStudio.exe"})
    EXPECT_TRUE(isEmulatorFamilyProcess(name)) << name;
  for (const char* name : {"chrome.exe", "game.exe", "", "conhost.exe"}) EXPECT_FALSE(isEmulatorFamilyProcess(name)) << name;
}

}  // namespace
}  // namespace zundra
