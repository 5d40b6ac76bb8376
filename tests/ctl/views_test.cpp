// What people read: units, aligned tables, the progress line, settings by name, and the
// snapshot as tables with passwords hidden.

#include <gtest/gtest.h>

#include "ctl/progress.h"
#include "ctl/settings_keys.h"
#include "ctl/text_table.h"
#include "ctl/units.h"
#include "ctl/views.h"

namespace zundra::ctl {
namespace {

using namespace std::chrono_literals;

TEST(Units, BytesRatesAndElapsedTime) {
  const std::pair<int64_t, const char*> bytes[] = {
      {0, "0 B"},          {-5, "0 B"},          {1023, "1023 B"},          {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},  {10 * 1024, "10.0 KiB"}, {1023 * 1024, "1023 KiB"}, {5LL << 30, "5.00 GiB"},
  };
  for (const auto& [n, text] : bytes) EXPECT_EQ(formatBytes(n), text) << n;
  EXPECT_EQ(formatRate(2048), "2.00 KiB/s");
  EXPECT_EQ(formatElapsed(7s), "0:07");
  EXPECT_EQ(formatElapsed(754s), "12:34");
  EXPECT_EQ(formatElapsed(3723s), "1:02:03");
}

TEST(TextTable, AlignsByTerminalCellsAndColoursOnlyWhenAsked) {
  EXPECT_EQ(displayWidth("abc"), 3u);
  EXPECT_EQ(displayWidth("正常"), 4u);
  EXPECT_EQ(displayWidth("日本 x"), 6u);
  TextTable table({{"ID", Align::Right}, {"HEALTH"}, {"NOTE"}});
  table.addRow({"7", Cell("正常", Tone::Good), "a"});
  table.addRow({"12", Cell("connect refused", Tone::Bad)});
  EXPECT_EQ(table.render(false),
            "ID  HEALTH           NOTE\n"
            " 7  正常             a\n"
            "12  connect refused\n");
  const std::string coloured = table.render(true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find("正常"), std::string::npos);
}

TEST(ProgressLine, BarShrinksToTheWidthAndFiguresStay) {
  EXPECT_EQ(renderProgress({12, 30, 4s, 2}, 80), "[############..................]  12/30  0:04  2 failed");
  EXPECT_EQ(renderProgress({30, 30, 65s, 0}, 32), "[#######]  30/30  1:05  0 failed");
  EXPECT_EQ(renderProgress({0, 0, 0s, 0}, 10), "0/0  0:00 ");
}

TEST(Settings, ShownAndSetByName) {
  ProfileSettings s;
  s.windowsPerNode = 3;
  s.customProcessNames = {"a.exe", "b.exe"};
  const auto shown = describeSettings(s);
  ASSERT_EQ(shown.size(), settingKeys().size());
  EXPECT_EQ(shown[0], (std::pair<std::string, std::string>{"mode", "sequential"}));
  EXPECT_EQ(shown[4].second, "a.exe,b.exe");

  const struct {
    const char* key;
    const char* value;
    bool ok;
  } cases[] = {
      {"mode", "custom-processes", true},  {"mode", "1", true},          {"mode", "random", false},
      {"windows-per-node", "10", true},    {"windows-per-node", "11", false}, {"windows-per-node", "x", false},
      {"block-local-ip", "on", true},      {"block-local-ip", "maybe", false}, {"start-ui-with-windows", "no", true},
      {"custom-processes", " x.exe, ,y ", true}, {"is-active", "on", false},
  };
  for (const auto& c : cases) {
    ProfileSettings t;
    EXPECT_EQ(applySetting(t, c.key, c.value).ok(), c.ok) << c.key << " " << c.value;
  }
  ProfileSettings t;
  ASSERT_TRUE(applySetting(t, "mode", "1").ok());
  EXPECT_EQ(t.mode, ProxyMode::ModeSimulatorNumber);
  ASSERT_TRUE(applySetting(t, "custom-processes", " x.exe, ,y ").ok());
  EXPECT_EQ(t.customProcessNames, (std::vector<std::string>{"x.exe", "y"}));
  ASSERT_TRUE(applySetting(t, "block-local-ip", "on").ok());
  EXPECT_TRUE(t.blockLocalIp);
}

ServiceSnapshot sample() {
  ServiceSnapshot s;
  NodeRecord n;
  n.id = "10";
  n.enabled = true;
  n.host = "2001:db8::5";
  n.port = 1080;
  n.username = "alice";
  n.password = "hunter2";
  n.region = "日本";
  n.lastHealth = "正常";
  n.lastLatencyMs = 42;
  n.protocol = "socks5";
  s.nodes.push_back(n);
  n.id = "2";
  n.host = "192.0.2.1";
  n.password = "";
  n.lastHealth = "认证失败";
  n.lastLatencyMs.reset();
  s.nodes.push_back(n);
  AssignmentSnapshot a;
  a.process = {300, 1};
  a.processName = "MuMuVMMHeadless.exe";
  a.nodeId = "10";
  a.bytesSent = 2048;
  a.bytesReceived = 3 << 20;
  a.state = "已建立";
  s.assignments.push_back(a);
  a.process = {100, 1};
  a.nodeId = "2";
  a.state = "代理连接失败";
  a.lastError = "节点不支持 UDP 转发";
  s.assignments.push_back(a);
  return s;
}

TEST(Views, TablesHidePasswordsAndSortInstancesByNodeNumber) {
  const ServiceSnapshot s = sample();
  const std::string nodes = nodesTable(s.nodes).render(false);
  EXPECT_EQ(nodes.find("hunter2"), std::string::npos);
  EXPECT_NE(nodes.find("***"), std::string::npos);
  EXPECT_NE(nodes.find("[2001:db8::5]:1080"), std::string::npos);
  EXPECT_NE(nodes.find("42 ms"), std::string::npos);

  const std::string rows = instancesTable(s, nullptr).render(false);
  EXPECT_LT(rows.find("100"), rows.find("300")) << rows;  // node 2 before node 10
  EXPECT_NE(rows.find("3.00 MiB"), std::string::npos);
  EXPECT_NE(rows.find("代理连接失败（节点不支持 UDP 转发）"), std::string::npos) << rows;
  EXPECT_NE(rows.find("已建立 "), std::string::npos) << "no error, no brackets\n" << rows;
  RatesByProcess rates{{{300, 1}, {512, 1024}}};
  const std::string withRates = instancesTable(s, &rates).render(false);
  EXPECT_NE(withRates.find("UP/S"), std::string::npos);
  EXPECT_NE(withRates.find("1.00 KiB/s"), std::string::npos);

  ServiceResponse answer;
  answer.snapshot = std::make_shared<ServiceSnapshot>(s);
  const std::string json = encodeJson(withPasswordsHidden(answer));
  EXPECT_EQ(json.find("hunter2"), std::string::npos);
  EXPECT_NE(json.find(R"("password":"***")"), std::string::npos);
  EXPECT_NE(json.find(R"("password":"")"), std::string::npos);
  EXPECT_EQ(answer.snapshot->nodes[0].password, "hunter2") << "the answer itself is left alone";

  const std::string status = renderStatus(s, false);
  EXPECT_NE(status.find("nodes:       2 (2 enabled, 1 healthy)"), std::string::npos) << status;
  EXPECT_NE(status.find("instances:   2"), std::string::npos);
}

}  // namespace
}  // namespace zundra::ctl
