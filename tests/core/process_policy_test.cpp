/*
 * Checks how process names are normalised and matched against the target list of the current mode,
 * and how an emulator's instance number is read from its command line. Name checks reduce a path
 * to a file name ending in .exe and ignore case, so callers can pass raw names. The number stays
 * text from extraction to the splitting of a node's list, which makes 05 and 5 different.
 */
#include "core/process_policy.h"

#include <gtest/gtest.h>

#include "core/simulator_number.h"

namespace zundra {
namespace {

ProfileSettings withMode(ProxyMode mode, std::vector<std::string> custom = {}) {
  ProfileSettings s;
  s.mode = mode;
  s.customProcessNames = std::move(custom);
  return s;
}

// Blanks are trimmed, the part after the last slash or backslash is taken, and .exe is added
// unless the name ends so in any case. The dot counts, so exe becomes exe.exe. The spelling is
// kept, and an empty name becomes .exe.
TEST(ProcessPolicy, NormalizeProcessName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  C:\\Emu\\Player.EXE ", "Player.EXE"}, {"/opt/emu/nox", "nox.exe"}, {"", ".exe"},
      {"dir/", ".exe"},                         {".EXE", ".EXE"},           {"exe", "exe.exe"},
      {"a/b\\c.Exe", "c.Exe"},                  {"x.exe.bak", "x.exe.bak.exe"},
      {"\u3000游戏.exe\u00A0", "游戏.exe"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeProcessName(in), want) << in;
}

TEST(ProcessPolicy, TargetsFollowTheMode) {
  struct Case {
    ProfileSettings settings;
    std::string_view name;
    bool want;
  };
  // A custom list replaces the built-in names and does not extend them, so MuMuVMMHeadless.exe
  // stops being a target. An unknown mode uses the built-in list. Case is ignored beyond ASCII
  // too, as Å and the full-width letters show.
  const Case cases[] = {
      {withMode(ProxyMode::ModeSequential), "MuMuVMMHeadless", true},
      {withMode(ProxyMode::ModeSequential), "D:\\LDPlayer\\LSBOXHEADLESS.EXE", true},
      {withMode(ProxyMode::ModeSimulatorNumber), "hd-player.exe", true},
      {withMode(static_cast<ProxyMode>(9)), "NoxVMHandle.exe", true},
      {withMode(ProxyMode::ModeSequential), "chrome.exe", false},
      {withMode(ProxyMode::ModeCustomProcesses, {" Game "}), "game.EXE", true},
      {withMode(ProxyMode::ModeCustomProcesses, {"ＧＡＭＥ\u3000"}), "ｇａｍｅ.exe", true},
      {withMode(ProxyMode::ModeCustomProcesses, {"Ångström"}), "ÅNGSTRÖM.EXE", true},
      {withMode(ProxyMode::ModeCustomProcesses, {"Game"}), "MuMuVMMHeadless.exe", false},
      {withMode(ProxyMode::ModeCustomProcesses), "MuMuVMMHeadless.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTargetProcess(c.name, c.settings), c.want) << c.name;
}

TEST(ProcessPolicy, EffectiveProcessNames) {
  auto defaults = EffectiveProcessNames(withMode(ProxyMode::ModeSequential));
  // The count is taken after names that differ only in case have been merged.
  ASSERT_EQ(defaults.size(), 23u);
  EXPECT_EQ(defaults.front(), "uemuheadless.exe");
  EXPECT_EQ(defaults.back(), "MuMuNxDevice.exe");
  // The first spelling of each case-twin wins, in list order.
  EXPECT_NE(std::find(defaults.begin(), defaults.end(), "LdBoxHeadless.exe"), defaults.end());
  EXPECT_EQ(std::find(defaults.begin(), defaults.end(), "ldboxheadless.exe"), defaults.end());
  EXPECT_NE(std::find(defaults.begin(), defaults.end(), "LsBoxHeaDless.exe"), defaults.end());
  EXPECT_EQ(std::find(defaults.begin(), defaults.end(), "lsboxheadless.exe"), defaults.end());

  // Names are normalised before repeats are dropped: x\B.EXE becomes B.EXE and repeats b.exe, and
  // A becomes A.exe and repeats a.exe.
  EXPECT_EQ(EffectiveProcessNames(withMode(ProxyMode::ModeCustomProcesses, {" b ", "x\\B.EXE", "a.exe", "A"})),
            (std::vector<std::string>{"b.exe", "a.exe"}));
  // An empty custom list does not fall back to the built-in names.
  EXPECT_TRUE(EffectiveProcessNames(withMode(ProxyMode::ModeCustomProcesses)).empty());
}

TEST(ProcessPolicy, InheritedIgnoreSet) {
  // The whole normalised name must match, so ConHost passes without its extension and conhost2.exe
  // does not.
  const std::pair<std::string_view, bool> cases[] = {
      {"conhost.exe", true}, {"ConHost", true}, {"C:\\x\\crashpad_handler.exe", true},
      {"conhost2.exe", false}, {"game.exe", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ShouldIgnoreInheritedProcess(name), want) << name;
}

TEST(SimulatorNumber, Extract) {
  struct Case {
    std::string_view name, commandLine, want;
  };
  // The process name picks the method. For MuMuNxDevice.exe, in any case, the first -v with a
  // number decides: -vx is passed over, but a 0 ends the search with no result. For the others,
  // the text from --comment up to --startvm is used, in that order, and its last piece between
  // dashes gives the digits. So MuMuPlayer-12.0-3 gives 3, MuMuPlayer-12.0 gives 12, and a last
  // piece of abc gives nothing.
  const Case cases[] = {
      {"MuMuVMMHeadless.exe", "h.exe --comment MuMuPlayer-12.0-3 --startvm x", "3"},
      {"MuMuVMMHeadless.exe", "h.exe --comment MuMuPlayer-12.0 --startvm x", "12"},
      {"MuMuVMMHeadless.exe", "h.exe --comment \"MuMuLayer--12.0-07\" --startvm x", "07"},
      {"MuMuVMMHeadless.exe", "h.exe --comment MuMuPlayer-12.0-abc --startvm x", ""},
      {"LdBoxHeadless.exe", "h.exe --comment leidian5 --startvm 8a1c", "5"},
      {"LdBoxHeadless.exe", "h.exe --COMMENT 'leidian12' --StartVM x", "12"},
      {"LdBoxHeadless.exe", "h.exe --comment leidian0 --startvm x", ""},
      {"LdBoxHeadless.exe", "h.exe --comment leidian --startvm x", ""},
      {"LdBoxHeadless.exe", "h.exe --startvm x --comment leidian5", ""},
      {"LdBoxHeadless.exe", "h.exe --comment leidian5", ""},
      {"LdBoxHeadless.exe", "   ", ""},
      {"MuMuNxDevice.exe", "d.exe -v 2", "2"},
      {"MuMuNxDevice.exe", "d.exe --mode -v\t12 -v 3", "12"},
      {"MuMuNxDevice.exe", "d.exe -vx -v3", "3"},
      {"MuMuNxDevice.exe", "d.exe -V 2", ""},
      {"MuMuNxDevice.exe", "d.exe -v 0 -v 4", ""},
      {"mumunxdevice.exe", "d.exe --comment leidian5 --startvm x", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ExtractSimulatorNumber(c.name, c.commandLine), c.want) << c.name << " " << c.commandLine;
}

TEST(SimulatorNumber, Splitting) {
  using Set = std::set<std::string>;
  // The dash separates like a comma, so 1-5 means two numbers and not a range.
  EXPECT_EQ(splitNumbers("1-5"), (Set{"1", "5"}));
  EXPECT_EQ(splitNumbers(" 4,5;6 "), (Set{"4", "5", "6"}));
  EXPECT_EQ(splitNumbers("1--2,,;3\t4\r\n05"), (Set{"1", "2", "3", "4", "05"}));
  EXPECT_EQ(splitNumbers(" -;, "), Set{});
  // Pieces keep their order here, and the empty ones between repeated separators are left out.
  EXPECT_EQ(splitNonEmpty("-a--b-", '-'), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitNonEmpty("", '-').empty());
}

}  // namespace
}  // namespace zundra
