/*
 * Checks the step that switches IPv6 off on the network adapters, from reading the toggle
 * command's output to the marker file that lets a later start skip that command. The two parser
 * tests feed text in directly, while the step's tests go through a rig whose callbacks stand in
 * for the command, the clock and both logs. Each of those sets the rig's fields and whatever lies
 * on disk first, then calls ensureIPv6Disabled and compares runs, traces, events or the marker's
 * text. The trace log writer is tested on its own at the end.
 */
#include "proxyhost/ipv6_toggle.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/temp_dir.h"

namespace zundra {
namespace {

using testing::readFile;
using testing::TempDir;
using Kind = IPv6ToggleOutput::Kind;

// Only the first line of the output counts, so OFF followed by a DISABLED line is Off, and output
// that opens with a line break is Unrecognised. The status word is case-sensitive and needs its
// pipe, except NOADAPTER, which is accepted bare.
TEST(IPv6ToggleOutput, StatusTable) {
  struct Case {
    std::string output;
    Kind kind;
    std::vector<std::string> names;
  };
  // Names are split at commas, trimmed, and dropped when blank: "Ethernet, Wi-Fi ," yields two
  // names. If none is left, as with " , ", the result is Unrecognised rather than Disabled with an
  // empty list.
  const std::vector<Case> cases{
      {"OFF|", Kind::Off, {}},
      {"  OFF|  \r\n", Kind::Off, {}},
      {"OFF", Kind::Unrecognised, {}},
      {"DISABLED|Ethernet, Wi-Fi ,", Kind::Disabled, {"Ethernet", "Wi-Fi"}},
      {"DISABLED|", Kind::Unrecognised, {}},
      {"DISABLED| , ", Kind::Unrecognised, {}},
      {"DISABLED", Kind::Unrecognised, {}},
      {"NOADAPTER", Kind::NoAdapter, {}},
      {"NOADAPTER|whatever", Kind::NoAdapter, {}},
      {"ERROR|access denied", Kind::OtherStatus, {}},
      {"ERROR|", Kind::Unrecognised, {}},
      {"off|", Kind::Unrecognised, {}},
      {"", Kind::Unrecognised, {}},
      {"garbage", Kind::Unrecognised, {}},
      {"OFF|\nDISABLED|eth0", Kind::Off, {}},
      {"\nOFF|", Kind::Unrecognised, {}},
      {"DISABLED|eth0\r\nOFF|", Kind::Disabled, {"eth0"}},
  };
  for (const auto& c : cases) {
    IPv6ToggleOutput p = parseIPv6ToggleOutput(c.output);
    EXPECT_EQ(p.kind, c.kind) << c.output;
    EXPECT_EQ(p.names, c.names) << c.output;
  }
  // The unknown word itself is kept because the event line for such a status prints it.
  EXPECT_EQ(parseIPv6ToggleOutput("ERROR|x").status, "ERROR");
}

// A marker needs the exact word ALL, at least one non-blank name and a valid RFC 3339 time, and a
// fourth field spoils it. Whatever fails this is treated as no marker, so the toggle command runs
// again.
TEST(IPv6Marker, OnlyTheThreeFieldFormCounts) {
  struct Case {
    std::string text;
    bool found;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases{
      {"ALL|eth0,wlan0|2025-03-07T18:11:12.5+08:00", true, {"eth0", "wlan0"}},
      {"  ALL| eth0 ,, |2025-03-07T10:11:12Z\n", true, {"eth0"}},
      {"all|eth0|2025-03-07T10:11:12Z", false, {}},
      {"ALL|eth0|yesterday", false, {}},
      {"ALL| , |2025-03-07T10:11:12Z", false, {}},
      {"eth0|2025-03-07T10:11:12Z", false, {}},
      {"ALL|eth0|2025-03-07T10:11:12Z|x", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto m = parseIPv6Marker(c.text);
    EXPECT_EQ(m.has_value(), c.found) << c.text;
    if (m) {
      EXPECT_EQ(m->names, c.names) << c.text;
    }
  }
  // The offset is applied and the fraction kept: 18:11:12.5 at +08:00 is 10:11:12.5 in UTC.
  auto m = parseIPv6Marker("ALL|eth0|2025-03-07T18:11:12.5+08:00");
  EXPECT_EQ(formatRfc3339Utc(m->written), "2025-03-07T10:11:12.5Z");
}

// The callbacks capture this, so a rig must stay where it was built; a copy's callbacks would
// still count and log into the original.
struct ToggleRig {
  TempDir dir;
  IPv6ToggleContext ctx;
  std::vector<std::string> traces, events;
  int runs = 0;
  std::string output = "DISABLED|eth0,wlan0";
  std::optional<Error> failure;
  LocalTime now;

  ToggleRig() {
    // The marker is written in local time, so the fixed clock appears in it as 18:11:12.5+08:00.
    now.offsetSeconds = 8 * 3600;
    now.utc = UtcTime::fromUnixNanos(1741342272500000000);  // 2025-03-07T10:11:12.5Z
    // The folder is only named here, not created. Tests that plant a marker create it themselves;
    // otherwise the step has to.
    ctx.dataDirectory = (dir.path() / "data").string();
    ctx.runToggle = [this]() -> Result<std::string> {
      ++runs;
      // A set failure wins over output, whatever output holds.
      if (failure) return *failure;
      return output;
    };
    ctx.trace = [this](std::string_view t) { traces.emplace_back(t); };
    ctx.event = [this](std::string_view t) { events.emplace_back(t); };
    ctx.now = [this] { return now; };
  }
  std::filesystem::path marker() const { return dir.path() / "data" / "ipv6-disabled.marker"; }
};

TEST(EnsureIPv6Disabled, SwitchesOffAndRemembersTheAdapters) {
  ToggleRig rig;
  ensureIPv6Disabled(rig.ctx);
  EXPECT_EQ(rig.runs, 1);
  EXPECT_EQ(readFile(rig.marker()), "ALL|eth0,wlan0|2025-03-07T18:11:12.5+08:00");
  // Comparing the whole list also fixes the order: the switch-off is reported before the marker
  // is.
  EXPECT_EQ(rig.traces, (std::vector<std::string>{"[ZUNDRA] 已关闭 2 块网卡的 IPv6：eth0,wlan0。",
                                                  "[ZUNDRA] 已记录 eth0,wlan0 的 IPv6 关闭标记，24 小时内启动可跳过检测。"}));
  EXPECT_EQ(rig.events, std::vector<std::string>{"IPv6 toggle: DISABLED adapters=eth0,wlan0"});
}

TEST(EnsureIPv6Disabled, FreshMarkerSkipsTheStep) {
  // The two ages lie an hour either side of the 24-hour limit: at 23 the command is not run, at 25
  // it runs once.
  for (auto [hoursAgo, runs] : std::vector<std::pair<int, int>>{{23, 0}, {25, 1}}) {
    ToggleRig rig;
    std::filesystem::create_directories(rig.dir.path() / "data");
    LocalTime written = rig.now;
    written.utc.unixSeconds -= hoursAgo * 3600;
    testing::writeFile(rig.marker(), formatIPv6Marker({"eth9"}, written));
    ensureIPv6Disabled(rig.ctx);
    EXPECT_EQ(rig.runs, runs) << hoursAgo;
    if (runs == 0) {
      EXPECT_EQ(rig.traces, std::vector<std::string>{"[ZUNDRA] 全机 IPv6 此前已确认关闭（标记未过期，网卡：eth9），跳过检测。"});
    } else {
      EXPECT_TRUE(readFile(rig.marker()).starts_with("ALL|eth9,eth0,wlan0|")) << "earlier adapters kept";
    }
  }
}

// A later run adds to the record: the marker lists the union of what it held and what was just
// switched off, so network repair can still switch the earlier adapters back on.
TEST(EnsureIPv6Disabled, MarkerKeepsAdaptersOfEarlierRuns) {
  struct Case {
    std::string earlier;  // marker text found (written two days ago where it is a marker)
    std::string want;     // names listed after this run switched off eth0 and wlan0
  };
  // Earlier names come first in their own order, then the new ones not yet listed: "eth0, eth9"
  // plus eth0 and wlan0 gives eth0,eth9,wlan0.
  const Case cases[] = {
      {"eth9", "eth9,eth0,wlan0"},
      {"eth0, eth9", "eth0,eth9,wlan0"},
      {"wlan0,eth0", "wlan0,eth0"},
      {"", "eth0,wlan0"},  // no marker at all
  };
  for (const auto& c : cases) {
    ToggleRig rig;
    std::filesystem::create_directories(rig.dir.path() / "data");
    LocalTime written = rig.now;
    // Two days is past the 24-hour limit, so the command runs, yet the expired marker's names must
    // still be read.
    written.utc.unixSeconds -= 48 * 3600;
    if (!c.earlier.empty()) testing::writeFile(rig.marker(), "ALL|" + c.earlier + "|" + formatRfc3339Local(written));
    ensureIPv6Disabled(rig.ctx);
    EXPECT_EQ(readFile(rig.marker()), "ALL|" + c.want + "|2025-03-07T18:11:12.5+08:00") << c.earlier;
  }
  ToggleRig rig;
  std::filesystem::create_directories(rig.dir.path() / "data");
  testing::writeFile(rig.marker(), "ALL|eth7");  // the older two-field form is no marker
  ensureIPv6Disabled(rig.ctx);
  // eth7 is not carried over, because text that does not parse contributes no names.
  EXPECT_EQ(readFile(rig.marker()), "ALL|eth0,wlan0|2025-03-07T18:11:12.5+08:00");
}

TEST(EnsureIPv6Disabled, SkipSwitchReadsNothingAndRunsNothing) {
  ToggleRig rig;
  rig.ctx.skip = true;
  std::filesystem::create_directories(rig.marker());  // a marker that cannot even be read
  ensureIPv6Disabled(rig.ctx);
  EXPECT_EQ(rig.runs, 0);
  // Exactly one trace, and no error about the unreadable marker, shows that the switch is tested
  // before the disk is touched.
  EXPECT_EQ(rig.traces, std::vector<std::string>{"[ZUNDRA] 跳过 IPv6 关闭：检测到 ZUNDRA_NO_IPV6_TOGGLE 环境变量。"});
  EXPECT_TRUE(rig.events.empty());
}

// None of these outcomes switched off a named adapter, so none may leave a marker; a marker would
// make the next start skip the check. Each still gives exactly one trace and one event.
TEST(EnsureIPv6Disabled, OutcomesWithoutMarker) {
  struct Case {
    std::string output;
    std::optional<Error> failure;
    std::string trace;
    std::string event;
  };
  const std::vector<Case> cases{
      {"OFF|", {}, "[ZUNDRA] 全机 IPv6 绑定均处于关闭状态，无需操作。", "IPv6 toggle: OFF（无已启用条目）"},
      {"NOADAPTER", {}, "[ZUNDRA] 未找到任何 ms_tcpip6 绑定，跳过 IPv6 关闭。", "IPv6 toggle: NOADAPTER"},
      {"ERROR|denied", {}, "[ZUNDRA] 未能确认 IPv6 绑定状态，请检查网卡属性。", "IPv6 toggle: 未知状态 ERROR"},
      {" DISABLED|\n", {}, "[ZUNDRA] 未能解析 IPv6 命令输出：\"DISABLED|\"", "IPv6 toggle: 输出解析失败: \"DISABLED|\""},
      {"", Error("exit status 1"),
       "[ZUNDRA] IPv6 检测/关闭命令执行失败：exit status 1（可手动在网卡属性取消勾选 IPv6 后重试）",
       "IPv6 toggle: 失败: exit status 1"},
  };
  for (const auto& c : cases) {
    ToggleRig rig;
    rig.output = c.output;
    rig.failure = c.failure;
    ensureIPv6Disabled(rig.ctx);
    EXPECT_EQ(rig.traces, std::vector<std::string>{c.trace}) << c.output;
    EXPECT_EQ(rig.events, std::vector<std::string>{c.event}) << c.output;
    EXPECT_FALSE(std::filesystem::exists(rig.marker())) << c.output;
  }
}

TEST(EnsureIPv6Disabled, UnwritableMarkerIsSilent) {
  ToggleRig rig;
  testing::writeFile(rig.dir.path() / "data", "a file where the folder belongs");
  ensureIPv6Disabled(rig.ctx);
  // The remaining trace is the one about the adapters switched off, which is reported even though
  // the marker could not be stored.
  EXPECT_EQ(rig.traces.size(), 1u) << "no marker trace without a marker";
}

TEST(WriteTrace, AppendsTimedLinesAfterOneByteOrderMark) {
  TempDir dir;
  std::string file = (dir.path() / "zundra-ipv6-toggle.log").string();
  ::testing::internal::CaptureStderr();
  writeTrace("[ZUNDRA] one", file);
  writeTrace("[ZUNDRA] two", file);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ZUNDRA] one\n[ZUNDRA] two\n");
  std::string body = readFile(file);
  ASSERT_TRUE(body.starts_with("\xEF\xBB\xBF"));
  // The search starts at byte 3, just past the first mark, so a second one added by the later
  // append would be found.
  EXPECT_EQ(body.find("\xEF\xBB\xBF", 3), std::string::npos);
  std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[ZUNDRA\] (one|two)\n)");
  std::string rest = body.substr(3);
  // Splitting after the first newline hands the pattern one line at a time. The second piece runs
  // to the end of the file, so any extra text fails the match.
  size_t nl = rest.find('\n');
  EXPECT_TRUE(std::regex_match(rest.substr(0, nl + 1), line)) << rest;
  EXPECT_TRUE(std::regex_match(rest.substr(nl + 1), line)) << rest;

  writeTrace("[ZUNDRA] lost", (dir.path() / "missing" / "x.log").string());  // skipped silently
}

}  // namespace
}  // namespace zundra
